// Image methods that change an image's geometry.
#include "quarne_py/image_geometry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "quarne/ops/crop.h"
#include "quarne/ops/resize.h"
#include "quarne/ops/transpose.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_object.h"

namespace quarne_py::image_geometry {

using quarne::Image;

namespace {

// Binds Python methods to the core's image operations. Each entry sorts its arguments into an
// array of slots according to its Params table, converts them to C++ values, and only then calls
// the core through with_receiver, mostly with the interpreter lock released, so no Python object
// may be touched inside those lambdas. The outcome becomes a new Python image, except for
// thumbnail, which changes its receiver and returns None. A failed conversion ends the entry at
// once with nullptr and the exception already set.
constexpr const char* RESIZE_NAMES[] = {"size", "resample", "box_coords", "reducing_gap"};
// The number is how many leading names a caller must supply, here only size. It has to agree with
// the defaults shown in the method table's signature.
constexpr Params RESIZE_PARAMS = {"resize", RESIZE_NAMES, 1};
constexpr const char* REDUCE_NAMES[] = {"factor", "box_coords"};
constexpr Params REDUCE_PARAMS = {"reduce", REDUCE_NAMES, 2};
constexpr const char* THUMBNAIL_NAMES[] = {"size", "resample"};
constexpr Params THUMBNAIL_PARAMS = {"thumbnail", THUMBNAIL_NAMES, 1};
constexpr const char* CROP_NAMES[] = {"box_coords"};
constexpr Params CROP_PARAMS = {"crop", CROP_NAMES, 1};
constexpr const char* TRANSPOSE_NAMES[] = {"method"};
constexpr Params TRANSPOSE_PARAMS = {"transpose", TRANSPOSE_NAMES, 1};

// A tuple of exactly two integers that fit 64 bits.
bool arg_size64(PyObject* o, const Params& p, std::int64_t* w, std::int64_t* h) {
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2)
    return arg_type_error(p, "size", "a tuple of two integers", o);
  std::int64_t* out[2] = {w, h};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    const int r = integer_from_python(PyTuple_GET_ITEM(o, i), out[i]);
    if (r < 0) return false;
    // An int too large for 64 bits also gives 0, so it gets the same message as a value that is no
    // integer.
    if (r == 0) return arg_type_error(p, "size", "a tuple of two integers", o);
  }
  return true;
}

// None, or a tuple of exactly four numbers (host float conversion).
bool arg_box(PyObject* o, const Params& p, std::optional<quarne::FloatBox>* out) {
  // Leaving *out untouched keeps the caller's optional empty, which the core receives as no box.
  if (absent(o)) return true;
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 4)
    return arg_type_error(p, "box_coords", "a tuple of four numbers", o);
  // All four values are gathered first, so a bad third item leaves *out empty and not half filled.
  double v[4];
  for (Py_ssize_t i = 0; i < 4; ++i)
    if (!arg_double(PyTuple_GET_ITEM(o, i), p, "box_coords", &v[i])) return false;
  *out = quarne::FloatBox{v[0], v[1], v[2], v[3]};
  return true;
}

quarne::ops::ResampleInput resample_of(const ResampleInput& in) {
  if (const auto* n = std::get_if<std::int64_t>(&in)) return *n;
  if (const auto* s = std::get_if<std::string>(&in)) return *s;
  return std::monostate{};
}

// The items of a sequence other than str and bytes as integers: 1 all
// integers, 0 not, -1 error.
int ints_of(PyObject* o, std::vector<std::int64_t>* out) {
  // Python bytes are themselves a sequence of integers: without this line b"\x02\x03" would be
  // read as the pair (2, 3).
  if (PyBytes_Check(o)) return 0;
  return int64_sequence_from_python(o, out);
}

// True for (2.0, 3.0), false as soon as one item is not a float. An empty sequence also gives
// true, since the loop finds nothing against it, so reduce tries the integer readings first.
bool floats_only(PyObject* o) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return false;
  Ref fast = Ref::steal(PySequence_Fast(o, ""));
  if (!fast) {
    drop_ordinary_error();
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!PyFloat_Check(PySequence_Fast_GET_ITEM(fast.get(), i))) return false;
  return true;
}

}  // namespace

PyObject* resize(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[4] = {};
  if (!match_args(args, kwargs, RESIZE_PARAMS, a)) return nullptr;
  std::int64_t w = 0, h = 0;
  if (!arg_size64(a[0], RESIZE_PARAMS, &w, &h)) return nullptr;
  ResampleInput resample;
  if (!resample_input_from_python(a[1], &resample)) return nullptr;
  std::optional<quarne::FloatBox> box;
  if (!arg_box(a[2], RESIZE_PARAMS, &box)) return nullptr;
  std::optional<double> gap;
  // emplace() runs only when a value was given, because && stops before it. Otherwise gap stays
  // empty, which is distinct from a gap of 0.0.
  if (!absent(a[3]) && !arg_double(a[3], RESIZE_PARAMS, "reducing_gap", &gap.emplace()))
    return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Released>(self, [&](const Image& im) {
    return quarne::ops::resize_with_options(im, w, h, resample_of(resample), box, gap);
  });
  // There are two layers of failure: an empty r means with_receiver has failed, while an error
  // inside *r comes from the core and is left to image_result.
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

PyObject* reduce(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2] = {};
  if (!match_args(args, kwargs, REDUCE_PARAMS, a)) return nullptr;
  // A factor of the wrong kind raises nothing here. The chain tries one integer, then a sequence
  // of integers, then floats, and otherwise passes on the type's name, so that the core can judge
  // it. Negative results alone stop the call.
  quarne::ops::ReduceFactor factor;
  std::int64_t single = 0;
  std::vector<std::int64_t> list;
  if (int r = integer_from_python(a[0], &single); r < 0) {
    return nullptr;
  } else if (r > 0) {
    factor = single;
  } else if (r = ints_of(a[0], &list); r < 0) {
    return nullptr;
  } else if (r > 0) {
    factor = std::move(list);
  } else if (floats_only(a[0])) {
    factor = quarne::ops::ReduceFloats{};
  } else {
    factor = quarne::ops::ReduceTypeName{type_name(a[0])};
  }
  quarne::ops::ReduceBox box;
  if (!absent(a[1])) {
    std::vector<std::int64_t> values;
    const int r = ints_of(a[1], &values);
    if (r < 0) return nullptr;
    if (r > 0)
      box = std::move(values);
    else
      box = quarne::ops::ReduceTypeName{type_name(a[1])};
  }
  auto r = with_receiver<Hold::Shared, Lock::Released>(
      self, [&](const Image& im) { return quarne::ops::reduce_with_input(im, factor, box); });
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

PyObject* thumbnail(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2] = {};
  if (!match_args(args, kwargs, THUMBNAIL_PARAMS, a)) return nullptr;
  std::int64_t w = 0, h = 0;
  if (!arg_size64(a[0], THUMBNAIL_PARAMS, &w, &h)) return nullptr;
  ResampleInput resample;
  if (!resample_input_from_python(a[1], &resample)) return nullptr;
  // The receiver is resized in place, hence the exclusive hold and the non-const reference where
  // the other entries share a const one.
  auto r = with_receiver<Hold::Exclusive, Lock::Released>(self, [&](Image& im) {
    return quarne::ops::thumbnail(im, w, h, resample_of(resample));
  });
  if (!r) return nullptr;
  // This result carries no image to wrap, so the core's error is raised here and not by
  // image_result.
  if (!*r) return raise_error(std::move(r->error()));
  Py_RETURN_NONE;
}

PyObject* crop(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, CROP_PARAMS, a)) return nullptr;
  std::optional<quarne::FloatBox> box;
  if (!arg_box(a[0], CROP_PARAMS, &box)) return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Released>(
      self, [&](const Image& im) { return quarne::ops::crop_float(im, box); });
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

PyObject* transpose(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, TRANSPOSE_PARAMS, a)) return nullptr;
  TransposeInput input;
  if (!transpose_input_from_python(a[0], &input)) return nullptr;
  const quarne::ops::TransposeInput core = core_transpose_input(input);
  // Both branches make the same call and differ only in whether the lock is held during it. The
  // input was converted beforehand, so neither needs Python objects.
  auto r = with_receiver<Hold::Shared, Lock::Held>(self, [&](const Image& im) {
    // Only a paletted receiver is worth releasing the lock for.
    if (im.state() == Image::State::Paletted)
      return without_gil([&] { return quarne::ops::transpose_with_input(im, core); });
    return quarne::ops::transpose_with_input(im, core);
  });
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

}  // namespace quarne_py::image_geometry
