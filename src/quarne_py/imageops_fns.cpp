// Module functions of the image-ops family that change tones. Each converts
// its arguments with the lock held, copies the image and records one
// operation on the copy with the lock released.
#include <array>
#include <optional>
#include <string>

#include "common/format.h"
#include "quarne/color/color_string.h"
#include "quarne/ops/imageops.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/function_args.h"
#include "quarne_py/image_converters.h"
#include "quarne_py/image_object.h"

namespace quarne_py {

namespace io = quarne::ops::imageops;
using quarne::Image;
using quarne::Result;

bool imageops_mask_from_python(PyObject* o, io::ImageOpsMask* out) {
  if (absent(o)) {
    *out = std::monostate{};
    return true;
  }
  // Any object that wraps an image is taken as a mask. The shared hold lasts for the clone, so
  // code that replaces the image under an ExclusiveHold cannot do so halfway through.
  if (Ref inner = wrapped_image(o)) {
    SharedHold hold(as_image(inner.get())->holds);
    if (!hold.ok()) return false;
    *out = as_image(inner.get())->image.clone();
    return true;
  }
  // Some other object is not an error at this point. Its type name is passed on as text, so the
  // core can deal with it without the lock and without touching the object.
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  std::string text;
  if (!name || !utf8_from_str(name.get(), &text)) return false;
  *out = io::MaskTypeName{std::move(text)};
  return true;
}

bool parse_colorize_color(PyObject* o, quarne::Rgb8* out) {
  if (PyUnicode_Check(o)) {
    std::string text;
    if (!utf8_from_str(o, &text)) return false;
    auto c = quarne::color::parse_color_str(text);
    if (!c) {
      raise_error(std::move(c.error()));
      return false;
    }
    *out = {(*c)[0], (*c)[1], (*c)[2]};
    return true;
  }
  // A fourth item must be a valid byte too, but is then left out: (10, 20, 30, 40) gives {10, 20,
  // 30}, while (10, 20, 30, 256) is refused.
  if (PyTuple_Check(o) && (PyTuple_GET_SIZE(o) == 3 || PyTuple_GET_SIZE(o) == 4)) {
    std::uint8_t v[4] = {};
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(o); ++i) {
      PyObject* item = PyTuple_GET_ITEM(o, i);
      int overflow = 0;
      // An int too large for long long sets overflow and returns -1 without an exception, and a
      // non-int is given -1 directly. Both are caught by the ok test below rather than by
      // PyErr_Occurred.
      const long long n = PyLong_Check(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : -1;
      if (PyErr_Occurred()) return false;
      ok = PyLong_Check(item) && overflow == 0 && n >= 0 && n <= 255;
      // The cast may cut off an invalid n, but that does no harm because v is read only when ok is
      // still true.
      v[i] = static_cast<std::uint8_t>(n);
    }
    if (ok) {
      *out = {v[0], v[1], v[2]};
      return true;
    }
  } else if (PyLong_Check(o)) {
    // Comparing with nullptr turns the pointer that fail_with returns into the bool this function
    // needs. A bare int, and also a bool, gets this message; a tuple with a bad item skips this
    // branch and gets the one below.
    return fail_with(PyExc_TypeError, "'int' object is not subscriptable") != nullptr;
  }
  return fail_with(PyExc_TypeError, "color must be a color name or tuple") != nullptr;
}

namespace {

// Runs the core step on the copy with the lock released.
template <class F>
PyObject* record(F&& f) {
  // The declared Result<Image> type lets f return either an Image or a Result. f must not touch
  // Python objects; image_result wraps the outcome once without_gil has returned.
  return image_result(without_gil([&]() -> Result<Image> { return f(); }));
}

constexpr const char* IMAGE_NAMES[] = {"image"};

PyObject* invert(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_invert", IMAGE_NAMES, 1});
  PyObject* a[1] = {};
  std::optional<Image> im;
  // The order matters: a is filled by match_args, so arg_image may look at a[0] only after it has
  // succeeded. The work then runs on the copy in im, not on the caller's object.
  if (!match_args(args, kwargs, P, a) || !arg_image(a[0], P, "image", &im)) return nullptr;
  return record([&] { return io::invert(*im); });
}

PyObject* grayscale(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_grayscale", IMAGE_NAMES, 1});
  PyObject* a[1] = {};
  std::optional<Image> im;
  if (!match_args(args, kwargs, P, a) || !arg_image(a[0], P, "image", &im)) return nullptr;
  return record([&] { return io::grayscale(*im); });
}

constexpr const char* EQUALIZE_NAMES[] = {"image", "mask"};

PyObject* equalize(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_equalize", EQUALIZE_NAMES, 2});
  PyObject* a[2] = {};
  std::optional<Image> im;
  io::ImageOpsMask mask;
  // refuse_bare_image has to come first, because the mask reader does not reject an argument for
  // its type: a wrong one is only turned into MaskTypeName.
  if (!match_args(args, kwargs, P, a) || !arg_image(a[0], P, "image", &im) ||
      !refuse_bare_image(a[1], P, "mask") || !imageops_mask_from_python(a[1], &mask))
    return nullptr;
  return record([&] { return io::equalize(*im, mask); });
}

constexpr const char* AUTOCONTRAST_NAMES[] = {"image", "cutoff", "mask"};

PyObject* autocontrast(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_autocontrast", AUTOCONTRAST_NAMES, 3});
  PyObject* a[3] = {};
  double cutoff = 0.0;
  std::optional<Image> im;
  io::ImageOpsMask mask;
  // The cutoff is read before the image, so a bad cutoff is reported ahead of a bad image. When it
  // is None, 0.0 stays in place.
  if (!match_args(args, kwargs, P, a) || (!absent(a[1]) && !arg_double(a[1], P, "cutoff", &cutoff)) ||
      !arg_image(a[0], P, "image", &im) || !refuse_bare_image(a[2], P, "mask") ||
      !imageops_mask_from_python(a[2], &mask))
    return nullptr;
  return record([&] { return io::autocontrast(*im, cutoff, mask); });
}

// The threshold: exact ints and bools clamped to -> 0.0 / 256.0, exact
// floats as they are, anything else as the flags i < threshold.
bool solarize_threshold(PyObject* t, io::SolarizeThreshold* out) {
  // Exact types only: a subclass may define its own comparison, so it goes to the loop below,
  // which asks the object itself.
  if (Py_IS_TYPE(t, &PyLong_Type) || Py_IS_TYPE(t, &PyBool_Type)) {
    int overflow = 0;
    // Clamping keeps the outcome of i < threshold for each i from 0 to 255: -5 becomes 0.0 and
    // matches none, 300 becomes 256.0 and matches all, 128 stays 128.0. An int beyond long long is
    // placed by the sign of overflow.
    const long long v = PyLong_AsLongLongAndOverflow(t, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = overflow < 0 || v < 0 ? 0.0 : overflow > 0 || v > 255 ? 256.0 : static_cast<double>(v);
    return true;
  }
  if (Py_IS_TYPE(t, &PyFloat_Type)) {
    *out = PyFloat_AS_DOUBLE(t);
    return true;
  }
  std::array<bool, 256> flags{};
  for (int i = 0; i < 256; ++i) {
    Ref n = Ref::steal(PyLong_FromLong(i));
    // A failed allocation, comparison or truth test ends as -1 with its exception set. None as
    // threshold fails this way at i = 0, since int and None have no order.
    Ref less = n ? Ref::steal(PyObject_RichCompare(n.get(), t, Py_LT)) : Ref();
    const int truth = less ? PyObject_IsTrue(less.get()) : -1;
    if (truth < 0) return false;
    flags[static_cast<std::size_t>(i)] = truth == 1;
  }
  *out = flags;
  return true;
}

constexpr const char* SOLARIZE_NAMES[] = {"image", "threshold"};

PyObject* solarize(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_solarize", SOLARIZE_NAMES, 2});
  PyObject* a[2] = {};
  std::optional<Image> im;
  io::SolarizeThreshold threshold;
  // The image is copied before the threshold is read, so Python code run by the threshold's
  // comparisons meets a copy already made.
  if (!match_args(args, kwargs, P, a) || !arg_image(a[0], P, "image", &im) ||
      !solarize_threshold(a[1], &threshold))
    return nullptr;
  return record([&] { return io::solarize(*im, threshold); });
}

constexpr const char* POSTERIZE_NAMES[] = {"image", "bits"};

PyObject* posterize(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_posterize", POSTERIZE_NAMES, 2});
  PyObject* a[2] = {};
  std::optional<Image> im;
  std::uint8_t bits = 0;
  // No further range test on bits is made here; io::posterize receives the value that arg_u8
  // delivered.
  if (!match_args(args, kwargs, P, a) || !arg_image(a[0], P, "image", &im) ||
      !arg_u8(a[1], P, "bits", &bits))
    return nullptr;
  return record([&] { return io::posterize(*im, bits); });
}

constexpr const char* COLORIZE_NAMES[] = {"image", "black", "white", "mid",
                                          "blackpoint", "midpoint", "whitepoint"};

PyObject* colorize(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_colorize", COLORIZE_NAMES, 7});
  PyObject* a[7] = {};
  std::optional<Image> im;
  std::uint8_t points[3] = {};
  // Slots 4 to 6 land in points[0] to points[2] as black, mid and white. They are read before the
  // mode and the colours, so a bad point is the first of these to be reported.
  if (!match_args(args, kwargs, P, a) || !arg_image(a[0], P, "image", &im) ||
      !arg_u8(a[4], P, "blackpoint", &points[0]) || !arg_u8(a[5], P, "midpoint", &points[1]) ||
      !arg_u8(a[6], P, "whitepoint", &points[2]))
    return nullptr;
  // The mode is looked at before any colour, so a wrong mode wins over a bad colour.
  if (auto ok = query_image(*im, [](const Image& i) { return io::validate_colorize_mode(i); }); !ok)
    return raise_error(std::move(ok.error()));
  quarne::Rgb8 black, white;
  // It stays empty when mid is None. The emplace below runs only if a[3] is present, so having a
  // value tells the core that a middle colour was given.
  std::optional<quarne::Rgb8> mid;
  if (!parse_colorize_color(a[1], &black) || !parse_colorize_color(a[2], &white) ||
      (!absent(a[3]) && !parse_colorize_color(a[3], &mid.emplace())))
    return nullptr;
  return record([&] { return io::colorize(*im, black, white, mid, points[0], points[1], points[2]); });
}

}  // namespace

// The quoted text repeats each function's names array in slot order, so adding or renaming a
// parameter means changing both.
QUARNE_OPS_DEF(OPS_INVERT_DEF, invert, "image");
QUARNE_OPS_DEF(OPS_EQUALIZE_DEF, equalize, "image, mask");
QUARNE_OPS_DEF(OPS_AUTOCONTRAST_DEF, autocontrast, "image, cutoff, mask");
QUARNE_OPS_DEF(OPS_SOLARIZE_DEF, solarize, "image, threshold");
QUARNE_OPS_DEF(OPS_POSTERIZE_DEF, posterize, "image, bits");
QUARNE_OPS_DEF(OPS_GRAYSCALE_DEF, grayscale, "image");
QUARNE_OPS_DEF(OPS_COLORIZE_DEF, colorize,
               "image, black, white, mid, blackpoint, midpoint, whitepoint");

}  // namespace quarne_py
