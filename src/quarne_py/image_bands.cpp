// Image methods that expose bands.
#include "quarne_py/image_bands.h"

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "common/format.h"
#include "quarne/image/band_split.h"
#include "quarne/image/bands.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_object.h"

namespace quarne_py::image_bands {

using quarne::Image;

namespace {

// Gives Python the band names, one band as an image, or a list with an image for each band. The
// core calls go through with_receiver, whose template arguments choose the hold and whether the
// interpreter lock is released. Its answer has two layers: an empty outer value means a Python
// error is already set, while an error in the inner Result still has to be turned into an
// exception.
constexpr Params GETBANDS_PARAMS = {"getbands", {}, 0};
constexpr const char* GETCHANNEL_NAMES[] = {"channel"};
constexpr Params GETCHANNEL_PARAMS = {"getchannel", GETCHANNEL_NAMES, 1};
constexpr Params SPLIT_PARAMS = {"split", {}, 0};

// The position of the name in the getbands list serves as the channel index, so "B" among R, G, B
// asks for channel 2. The comparison is exact, so "b" would not match and gives the value error.
quarne::Result<Image> channel_by_name(const Image& im, const std::string& name) {
  auto names = quarne::image::getbands(im);
  if (!names) return quarne::fail(std::move(names.error()));
  for (std::size_t i = 0; i < names->size(); ++i)
    if ((*names)[i] == name) return quarne::image::getchannel(im, static_cast<std::uint32_t>(i));
  return quarne::fail(
      quarne::ZudError::value(common::format("The image has no channel \"{}\"", name)));
}

}  // namespace

PyObject* getbands(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!match_args(args, kwargs, GETBANDS_PARAMS, nullptr)) return nullptr;
  // The mode of a pending chain may need its pixels: query_image releases the
  // lock for that wait.
  auto r = with_receiver<Hold::None, Lock::Held>(self, [](const Image& im) {
    return query_image(im, [](const Image& i) { return quarne::image::getbands(i); });
  });
  if (!r) return nullptr;
  if (!*r) return raise_error(std::move(r->error()));
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>((*r)->size())));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < (*r)->size(); ++i) {
    // The first star opens the with_receiver layer and the second the Result; both were checked
    // above.
    const std::string& s = (**r)[i];
    PyObject* u = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!u) return nullptr;
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), u);
  }
  return t.release();
}

PyObject* getchannel(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, GETCHANNEL_PARAMS, a)) return nullptr;
  std::variant<std::int32_t, std::string> channel;
  std::int64_t index = 0;
  // A negative answer means an error is already set, a positive one that index was filled, and
  // zero that the object is no integer, which leaves the string case to try.
  const int r = integer_from_python(a[0], &index);
  if (r < 0) return nullptr;
  // An integer outside 32 bits, such as 2147483648, passes neither this test nor the string test
  // and ends in the TypeError.
  if (r > 0 && index >= std::numeric_limits<std::int32_t>::min() &&
      index <= std::numeric_limits<std::int32_t>::max()) {
    channel = static_cast<std::int32_t>(index);
  } else if (r == 0 && PyUnicode_Check(a[0])) {
    // The name is copied out of the Python object now, because the look-up runs with the lock
    // released.
    std::string s;
    if (!utf8_from_str(a[0], &s)) return nullptr;
    channel = std::move(s);
  } else {
    PyErr_SetString(PyExc_TypeError,
                    common::format("'{}' object cannot be interpreted as an integer",
                                   type_name(a[0]))
                        .c_str());
    return nullptr;
  }
  auto out = with_receiver<Hold::Exclusive, Lock::Released>(self, [&](Image& im) {
    if (const auto* i = std::get_if<std::int32_t>(&channel))
      // A negative index wraps to a value no image has.
      return quarne::image::getchannel(im, static_cast<std::uint32_t>(*i));
    return channel_by_name(im, std::get<std::string>(channel));
  });
  if (!out) return nullptr;
  return image_result(std::move(*out));
}

PyObject* split(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!match_args(args, kwargs, SPLIT_PARAMS, nullptr)) return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Released>(
      self, [](const Image& im) { return quarne::image::split(im); });
  if (!r) return nullptr;
  if (!*r) return raise_error(std::move(r->error()));
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (Image& im : **r) {
    Ref o = Ref::steal(wrap_image(std::move(im)));
    // PyList_Append takes its own reference, so the Ref still has to release the one from
    // wrap_image. The list grows from empty and never has a null slot.
    if (!o || PyList_Append(list.get(), o.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace quarne_py::image_bands
