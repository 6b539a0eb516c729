// Module functions of the image-ops family that change geometry. Each
// converts its arguments with the lock held, copies the image and records
// one operation on the copy (or returns a plain copy) with the lock released.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "quarne/ops/exif_orientation.h"
#include "quarne/ops/imageops_geometry.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"
#include "quarne_py/function_args.h"
#include "quarne_py/lut_args.h"

namespace quarne_py {

namespace io = quarne::ops::imageops;
using quarne::Image;
using quarne::Result;

// Never fails: a str, an integer, a sequence of integers, else unsupported.
io::ImageOpsColor imageops_color_from_python(PyObject* o) {
  if (absent(o)) return io::ColorAbsent{};
  if (PyUnicode_Check(o)) {
    std::string text;
    // A str that cannot be encoded, such as one with a lone surrogate, ends as ColorUnsupported
    // instead of raising. The caller has no failure path for this reader.
    if (utf8_from_str(o, &text)) return text;
    drop_ordinary_error();
    return io::ColorUnsupported{};
  }
  std::int64_t n = 0;
  const int r = integer_from_python(o, &n);
  if (r > 0) return n;
  // The error is cleared before the next reading, since calling further into Python with an
  // exception pending could blame that call for it. The same holds after the list attempt.
  if (r < 0) drop_ordinary_error();
  std::vector<std::int64_t> list;
  const int s = int64_sequence_from_python(o, &list);
  if (s > 0) return list;
  if (s < 0) drop_ordinary_error();
  return io::ColorUnsupported{};
}

namespace {

bool filter_input(PyObject* o, quarne::ops::ResampleInput* out) {
  ResampleInput in;
  if (!resample_input_from_python(o, &in)) return false;
  // This moves the binding's variant into the core's own type. Whatever is neither an integer nor
  // text becomes monostate, the core's form for no filter given.
  if (const auto* n = std::get_if<std::int64_t>(&in)) *out = *n;
  else if (auto* t = std::get_if<std::string>(&in)) *out = std::move(*t);
  else *out = std::monostate{};
  return true;
}

// A number, else a list of floats, else neither; never fails.
io::Centering centering_input(PyObject* o) {
  // Only a null slot counts as absent. Callers turn None into CenteringNeither before they get
  // here.
  if (o == nullptr) return io::CenteringAbsent{};
  const double v = PyFloat_AsDouble(o);
  // -1.0 is a legal number as well as the failure mark, so it is refused only with an exception
  // set. An int such as 1 also passes and becomes 1.0.
  if (!(v == -1.0 && PyErr_Occurred())) return v;
  drop_ordinary_error();
  std::vector<double> list;
  if (lut_args::float_list(o, &list)) return list;
  // Without this, an exception left by float_list could stay pending while the function goes on to
  // return a result, which CPython reports as a SystemError.
  drop_ordinary_error();
  return io::CenteringNeither{};
}

template <class F>
PyObject* record(F&& f) {
  // The lambdas passed in borrow the caller's locals by reference. That works because f has
  // finished by the time record returns.
  return image_result(without_gil([&]() -> Result<Image> { return f(); }));
}

constexpr const char* IMAGE_NAMES[] = {"image"};

// flip and mirror: the image alone.
PyObject* whole_image(PyObject* args, PyObject* kwargs, const char* fname, Image (*op)(const Image&)) {
  // P is built on each call because fname varies. A static one would keep the name of whichever of
  // flip and mirror was called first.
  const Params P = noted({fname, IMAGE_NAMES, 1});
  PyObject* a[1] = {};
  std::optional<Image> im;
  if (!match_args(args, kwargs, P, a) || !arg_image(a[0], P, "image", &im)) return nullptr;
  // op returns a plain Image and has no way to report failure; the declared return type wraps it
  // to fit record.
  return record([&]() -> Result<Image> { return op(*im); });
}

PyObject* flip(PyObject*, PyObject* args, PyObject* kwargs) { return whole_image(args, kwargs, "ops_flip", io::flip); }
PyObject* mirror(PyObject*, PyObject* args, PyObject* kwargs) { return whole_image(args, kwargs, "ops_mirror", io::mirror); }

// The image, the size and the filter that contain, cover and pad take first.
struct Framing {
  // Empty until arg_image fills it, so it may be dereferenced only after framing_args has returned
  // true.
  std::optional<Image> im;
  std::uint32_t w = 0, h = 0;
  quarne::ops::ResampleInput filter;
};

// P must name image, size and filter in its first three slots, and a must have room for all of P's
// names: three in box, five in pad, which reads slots 3 and 4 itself. The chain stops at the first
// failure and leaves that error set.
bool framing_args(PyObject* args, PyObject* kwargs, const Params& P, PyObject** a, Framing* f) {
  return match_args(args, kwargs, P, a) && arg_image(a[0], P, "image", &f->im) &&
         image_io::arg_size(a[1], P, &f->w, &f->h) && filter_input(a[2], &f->filter);
}

constexpr const char* BOX_NAMES[] = {"image", "size", "filter"};

PyObject* box(PyObject* args, PyObject* kwargs, const char* fname, bool cover) {
  const Params P = noted({fname, BOX_NAMES, 3});
  PyObject* a[3] = {};
  Framing f;
  if (!framing_args(args, kwargs, P, a, &f)) return nullptr;
  // Contain and cover take the same arguments, so one flag picks the core call and everything
  // before it is shared.
  return record([&] {
    return cover ? io::cover(*f.im, f.w, f.h, f.filter) : io::contain(*f.im, f.w, f.h, f.filter);
  });
}

PyObject* contain(PyObject*, PyObject* args, PyObject* kwargs) { return box(args, kwargs, "ops_contain", false); }
PyObject* cover(PyObject*, PyObject* args, PyObject* kwargs) { return box(args, kwargs, "ops_cover", true); }

constexpr const char* FIT_NAMES[] = {"image", "size", "filter", "bleed", "centering"};

PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_fit", FIT_NAMES, 5});
  PyObject* a[5] = {};
  std::optional<Image> im;
  std::uint32_t w = 0, h = 0;
  double bleed = 0.0;
  quarne::ops::ResampleInput filter;
  // The bleed in slot 3 is read before the filter in slot 2, so a bad bleed is reported first. A
  // bleed of None leaves 0.0.
  if (!match_args(args, kwargs, P, a) || !arg_image(a[0], P, "image", &im) ||
      !image_io::arg_size(a[1], P, &w, &h) || (!absent(a[3]) && !arg_double(a[3], P, "bleed", &bleed)) ||
      !filter_input(a[2], &filter))
    return nullptr;
  // None is a value here: it cannot be unpacked.
  const io::Centering centering = a[4] == Py_None ? io::Centering(io::CenteringNeither{}) : centering_input(a[4]);
  return record([&] { return io::fit(*im, w, h, filter, bleed, centering); });
}

constexpr const char* PAD_NAMES[] = {"image", "size", "filter", "color", "centering"};

PyObject* pad(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_pad", PAD_NAMES, 5});
  PyObject* a[5] = {};
  Framing f;
  if (!framing_args(args, kwargs, P, a, &f)) return nullptr;
  // Neither this reader nor the centering one can fail. Unusable values travel on as
  // ColorUnsupported or CenteringNeither, and the core receives them like any other choice.
  const io::ImageOpsColor color = imageops_color_from_python(a[3]);
  const io::Centering centering = a[4] == Py_None ? io::Centering(io::CenteringNeither{}) : centering_input(a[4]);
  return record([&] { return io::pad(*f.im, f.w, f.h, f.filter, color, centering); });
}

constexpr const char* SCALE_NAMES[] = {"image", "factor", "filter"};

PyObject* scale(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_scale", SCALE_NAMES, 3});
  PyObject* a[3] = {};
  std::optional<Image> im;
  double factor = 0;
  quarne::ops::ResampleInput filter;
  // With a factor of exactly 1.0 the filter is not even read, so an unusable one goes unnoticed
  // and the core gets the default-constructed filter. Each other factor, NaN included, has its
  // filter checked.
  if (!match_args(args, kwargs, P, a) || !arg_image(a[0], P, "image", &im) ||
      !arg_double(a[1], P, "factor", &factor) || (factor != 1.0 && !filter_input(a[2], &filter)))
    return nullptr;
  return record([&] { return io::scale(*im, factor, filter); });
}

constexpr const char* EXPAND_NAMES[] = {"image", "border", "fill"};

// An integer 0..4294967295, or the largest of a 4-tuple of them.
bool expand_border(PyObject* o, std::uint32_t* out) {
  auto one = [](PyObject* v, std::uint32_t* r) {
    std::int64_t n = 0;
    const int k = integer_from_python(v, &n);
    // A failed reading is only a "no" here, so its error is dropped to leave room for the tuple
    // reading or the common ValueError.
    if (k < 0) drop_ordinary_error();
    // The range is tested in 64 bits before the cast: 4294967295 fits, while 4294967296 would wrap
    // to 0.
    if (k <= 0 || n < 0 || n > 4294967295LL) return false;
    *r = static_cast<std::uint32_t>(n);
    return true;
  };
  if (one(o, out)) return true;
  // A list of four is refused; only a tuple will do.
  if (PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 4) {
    std::uint32_t best = 0, v = 0;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < 4; ++i) {
      ok = one(PyTuple_GET_ITEM(o, i), &v);
      // For (1, 5, 3, 2) best runs 1, 5, 5, 5, so 5 is used on all sides. After a bad item v is
      // stale, but ok is then false and best is thrown away.
      best = std::max(best, v);
    }
    if (ok) {
      *out = best;
      return true;
    }
  }
  // Every rejected form ends in this one error: a negative or too large number, a tuple of another
  // length, or a tuple with one bad item.
  PyErr_SetString(PyExc_ValueError, "border must be int or 4-tuple");
  return false;
}

PyObject* expand(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_expand", EXPAND_NAMES, 3});
  PyObject* a[3] = {};
  std::optional<Image> im;
  std::uint32_t border = 0;
  // A bad border raises here, but a bad fill does not: it is passed to the core as
  // ColorUnsupported.
  if (!match_args(args, kwargs, P, a) || !arg_image(a[0], P, "image", &im) || !expand_border(a[1], &border))
    return nullptr;
  // No absent form: None is as unusable as any other object.
  const io::ImageOpsColor fill =
      a[2] == Py_None ? io::ImageOpsColor(io::ColorUnsupported{}) : imageops_color_from_python(a[2]);
  return record([&] { return io::expand(*im, border, fill); });
}

constexpr const char* CROP_NAMES[] = {"image", "border"};

PyObject* crop_border(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_crop_border", CROP_NAMES, 2});
  PyObject* a[2] = {};
  std::optional<Image> im;
  std::uint32_t border = 0;
  // The border is read as a single number by arg_u32, not by expand_border with its 4-tuple form.
  if (!match_args(args, kwargs, P, a) || !arg_image(a[0], P, "image", &im) ||
      !image_io::arg_u32(a[1], P, "border", &border))
    return nullptr;
  return record([&] { return io::crop_border(*im, border); });
}

constexpr const char* VALUE_NAMES[] = {"value"};

PyObject* validate_deform_resample(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Params P = noted({"ops_validate_deform_resample", VALUE_NAMES, 1});
  PyObject* a[1] = {};
  quarne::ops::ResampleInput filter;
  if (!match_args(args, kwargs, P, a) || !filter_input(a[0], &filter)) return nullptr;
  // Only success or failure matters, so the parsed filter is discarded. No image is involved, and
  // the check runs with the lock held.
  if (auto f = quarne::ops::parse_resample_input(filter); !f) return raise_error(std::move(f.error()));
  Py_RETURN_NONE;
}

constexpr const char* EXIF_NAMES[] = {"image", "in_place"};

PyObject* exif_transpose(PyObject*, PyObject* args, PyObject* kwargs) {
  // Two names but one required: in_place may be left out, which leaves a[1] null. Hence the null
  // test before arg_bool below; None is not null and does go to arg_bool.
  static constexpr Params P = noted({"ops_exif_transpose", EXIF_NAMES, 1});
  PyObject* a[2] = {};
  bool in_place = false;
  std::optional<Image> im;
  if (!match_args(args, kwargs, P, a) || (a[1] && !arg_bool(a[1], P, "in_place", &in_place)) ||
      !arg_image(a[0], P, "image", &im))
    return nullptr;
  // The result has two layers: the outer one is failure, the inner one is empty when there is
  // nothing to transpose. Both have to be tested before the image is taken out with **r.
  auto r = without_gil([&] { return io::exif_transpose(*im); });
  if (!r) return raise_error(std::move(r.error()));
  // With nothing to do, the in-place form leaves the object as it is, while the other form still
  // returns a new object made from a copy.
  if (!*r) {
    if (in_place) Py_RETURN_NONE;
    return wrap_image(im->copy());
  }
  if (!in_place) return wrap_image(std::move(**r));
  // The transposing was done on the copy, so the exclusive hold covers only the swap. If it cannot
  // be had, the caller's image stays unchanged. The cast of a[0] relies on arg_image having
  // accepted it as an Image.
  ExclusiveHold hold(as_image(a[0])->holds);
  if (!hold.ok()) return nullptr;
  as_image(a[0])->image = std::move(**r);
  Py_RETURN_NONE;
}

}  // namespace

// These entries stand outside the unnamed namespace, unlike the functions they point to. Each text
// lists the names in the slot order of the matching array.
QUARNE_OPS_DEF(OPS_FLIP_DEF, flip, "image");
QUARNE_OPS_DEF(OPS_MIRROR_DEF, mirror, "image");
QUARNE_OPS_DEF(OPS_CONTAIN_DEF, contain, "image, size, filter");
QUARNE_OPS_DEF(OPS_COVER_DEF, cover, "image, size, filter");
QUARNE_OPS_DEF(OPS_FIT_DEF, fit, "image, size, filter, bleed, centering");
QUARNE_OPS_DEF(OPS_PAD_DEF, pad, "image, size, filter, color, centering");
QUARNE_OPS_DEF(OPS_SCALE_DEF, scale, "image, factor, filter");
QUARNE_OPS_DEF(OPS_EXPAND_DEF, expand, "image, border, fill");
QUARNE_OPS_DEF(OPS_CROP_BORDER_DEF, crop_border, "image, border");
// The method name appears here and in the function's own P, and the two should stay alike. The
// default shown for in_place matches the false that exif_transpose starts from.
PyMethodDef OPS_EXIF_TRANSPOSE_DEF = {"ops_exif_transpose", cfunc<exif_transpose>(), METH_VARARGS | METH_KEYWORDS,
                                      "ops_exif_transpose(image, in_place=False)\n--\n\n"};
QUARNE_OPS_DEF(OPS_VALIDATE_DEFORM_RESAMPLE_DEF, validate_deform_resample, "value");

}  // namespace quarne_py
