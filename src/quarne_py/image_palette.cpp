// Image methods for palettes, transparency, alpha and quantisation.
#include "quarne_py/image_palette.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/format.h"
#include "quarne/color/quantize.h"
#include "quarne/image/bands.h"
#include "quarne/image/palette.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_convert.h"
#include "quarne_py/image_converters.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"

namespace quarne_py::image_palette {

using quarne::Image;

namespace {

// Carries palette, alpha and quantise calls from Python to the core image and back. A call is
// first matched against its Params table, and the image is then reached under the rules of
// image_object.h: the reads work on a snapshot, the changes take an exclusive hold and go through
// a working copy, and quantize keeps a shared hold and returns a new object. Core failures travel
// as Result values and become Python exceptions only where the interpreter lock is held.
constexpr const char* TABLE_NAMES[] = {"mode"};
constexpr Params TABLE_PARAMS = {"indexed_color_table", TABLE_NAMES, 1};
constexpr const char* PUT_NAMES[] = {"data", "rawmode"};
constexpr Params PUT_PARAMS = {"putpalette", PUT_NAMES, 1};
constexpr const char* ALPHA_NAMES[] = {"alpha"};
constexpr Params ALPHA_PARAMS = {"putalpha_input", ALPHA_NAMES, 1};
constexpr const char* QUANTIZE_NAMES[] = {"colors", "method", "kmeans", "dither", "palette"};
// The last field counts the required arguments: none here, so each may be omitted, while
// putpalette needs only its first.
constexpr Params QUANTIZE_PARAMS = {"quantize", QUANTIZE_NAMES, 0};

// Entry i takes bytes 3i to 3i + 2 of the palette, so entry 2 reads bytes 6, 7 and 8 and the
// caller must supply at least 3 * n bytes. With a null palette entry i is the grey (i, i, i).
PyObject* grey_triples(std::size_t n, const quarne::Bytes* palette) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const long r = palette ? (*palette)[3 * i] : static_cast<long>(i);
    const long g = palette ? (*palette)[3 * i + 1] : static_cast<long>(i);
    const long b = palette ? (*palette)[3 * i + 2] : static_cast<long>(i);
    PyObject* t = Py_BuildValue("(lll)", r, g, b);
    if (!t) return nullptr;
    // The list takes over the reference to t, so t is not released here. If a later tuple fails,
    // dropping the list frees the ones already stored.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

}  // namespace

PyObject* indexed_color_table(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, TABLE_PARAMS, a)) return nullptr;
  std::string mode;
  if (!image_io::arg_str(a[0], TABLE_PARAMS, "mode", &mode)) return nullptr;
  const std::optional<quarne::Mode> table_mode = quarne::mode_from_text(mode);
  if (table_mode == quarne::Mode::L) return grey_triples(256, nullptr);
  // Text that names no mode leaves table_mode empty, which is unequal to P, so it gives an empty
  // list and not an error.
  if (table_mode != quarne::Mode::P) return PyList_New(0);
  auto r = with_receiver<Hold::None, Lock::Held>(self, [&](const Image& im) {
    return query_image(im, [](const Image& i) {
      return quarne::image::getpalette_with_input(i, std::string_view("RGB"));
    });
  });
  // The result has three layers: the outer optional is empty when the receiver could not be
  // reached, the Result carries a core error, and an empty inner optional means no palette,
  // answered with an empty list.
  if (!r) return nullptr;
  if (!*r) return raise_error(std::move(r->error()));
  if (!**r) return PyList_New(0);
  const quarne::Bytes& p = ***r;
  return grey_triples(p.size() / 3, &p);
}

PyObject* putpalette(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2] = {};
  if (!match_args(args, kwargs, PUT_PARAMS, a)) return nullptr;
  auto* o = as_image(self);
  // The hold comes before the arguments are converted, so an image in use by another call is
  // refused before its data is looked at.
  ExclusiveHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  quarne::Bytes data;
  if (!image_convert::arg_bytes(a[0], PUT_PARAMS, "data", &data)) return nullptr;
  std::string raw = "RGB";
  if (a[1] && !image_io::arg_str(a[1], PUT_PARAMS, "rawmode", &raw)) return nullptr;
  // The working copy is stored back even when the core call fails, because PutBack acts in its
  // destructor.
  return image_io::none_result(
      change_image(o, [&](Image& im) { return quarne::image::putpalette(im, data, raw); }));
}

PyObject* has_transparency_data(PyObject* self, PyObject*) {
  auto r = with_receiver<Hold::None, Lock::Held>(self, [](const Image& im) {
    // This may wait with the interpreter lock released; the snapshot from with_receiver stays
    // valid meanwhile, whatever happens to the object.
    return query_image(im, [](const Image& i) { return quarne::image::has_transparency_data(i); });
  });
  if (!r) return nullptr;
  return PyBool_FromLong(*r ? 1 : 0);
}

PyObject* palette_mode(PyObject* self, PyObject*) {
  auto r = with_receiver<Hold::None, Lock::Held>(
      self, [](const Image& im) { return quarne::image::palette_mode(im); });
  if (!r) return nullptr;
  if (!*r) Py_RETURN_NONE;
  return to_str(**r);
}

PyObject* apply_transparency(PyObject* self, PyObject*) {
  auto r = with_receiver<Hold::Exclusive, Lock::Released>(
      self, [](Image& im) { return quarne::image::apply_transparency(im); });
  if (!r) return nullptr;
  return image_io::none_result(*r);
}

PyObject* putalpha_input(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, ALPHA_PARAMS, a)) return nullptr;
  auto* o = as_image(self);
  ExclusiveHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  // A wrapper of the receiver itself meets the hold above and is refused.
  std::optional<Image> alpha_image;
  // The image reading is tried first. An object that carries no image leaves alpha_image empty,
  // and only then is the argument read as an integer.
  if (!refuse_bare_image(a[0], ALPHA_PARAMS, "alpha") || !image_from_python(a[0], &alpha_image))
    return nullptr;
  std::uint8_t value = 0;
  if (!alpha_image) {
    std::int64_t v = 0;
    const int r = integer_from_python(a[0], &v);
    // A negative r means an exception is set. An ordinary one is dropped and replaced by the
    // TypeError below; one that drop_ordinary_error will not drop goes up unchanged.
    if (r < 0 && !drop_ordinary_error()) return nullptr;
    if (r != 1) {
      PyErr_SetString(PyExc_TypeError,
                      common::format("'{}' object cannot be interpreted as an integer", type_name(a[0]))
                          .c_str());
      return nullptr;
    }
    // Out-of-range integers are clamped, not refused: -5 becomes 0 and 300 becomes 255.
    value = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  return image_io::none_result(change_image(o, [&](Image& im) {
    return alpha_image ? quarne::image::putalpha_data(im, *alpha_image)
                       : quarne::image::putalpha(im, value);
  }));
}

PyObject* quantize(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[5] = {};
  if (!match_args(args, kwargs, QUANTIZE_PARAMS, a)) return nullptr;
  auto* o = as_image(self);
  SharedHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  std::int32_t colors = 256, kmeans = 0;
  std::optional<std::int32_t> method;
  std::optional<bool> dither;
  if (!absent(a[0]) && !arg_i32(a[0], QUANTIZE_PARAMS, "colors", &colors)) return nullptr;
  // An omitted method stays empty, because its default depends on the image mode, which is read
  // later. emplace() makes the storage the converter writes into.
  if (!absent(a[1]) && !arg_i32(a[1], QUANTIZE_PARAMS, "method", &method.emplace())) return nullptr;
  if (!absent(a[2]) && !arg_i32(a[2], QUANTIZE_PARAMS, "kmeans", &kmeans)) return nullptr;
  if (!absent(a[3]) && !arg_bool(a[3], QUANTIZE_PARAMS, "dither", &dither.emplace())) return nullptr;
  std::optional<Image> palette;
  if (!absent(a[4])) {
    if (!image_from_python(a[4], &palette)) return nullptr;
    // An object that carries no image is refused rather than ignored.
    if (!palette) {
      arg_type_error(QUANTIZE_PARAMS, "palette", WRAPPED_IMAGE, a[4]);
      return nullptr;
    }
  }
  // The mode may need a decode, so the checks that depend on it run here with the lock released.
  // They must return errors as Results, since no Python exception may be set without the lock.
  auto r = without_gil([&]() -> quarne::Result<Image> {
    if (colors < 1 || colors > 256) return quarne::fail(quarne::ZudError::value("bad number of colors"));
    auto mode = o->image.mode();
    if (!mode) return quarne::fail(std::move(mode.error()));
    const bool rgba = *mode == quarne::Mode::RGBA;
    // RGBA defaults to 2 and other modes to 0, so an explicit 0 on an RGBA image is refused just
    // below while an omitted method passes.
    const std::int32_t m = method.value_or(rgba ? 2 : 0);
    if (rgba && m != 2 && m != 3)
      return quarne::fail(quarne::ZudError::value(
          "Fast Octree (method == 2) and libimagequant (method == 3) are the only valid methods "
          "for quantizing RGBA images"));
    if (palette) {
      auto pm = palette->mode();
      if (!pm) return quarne::fail(std::move(pm.error()));
      if (*pm != quarne::Mode::P) return quarne::fail(quarne::ZudError::value("bad mode for palette image"));
      if (!quarne::mode_in(*mode, {quarne::Mode::L, quarne::Mode::RGB}))
        return quarne::fail(
            quarne::ZudError::value("only RGB or L mode images can be quantized to a palette"));
      // This route returns before the kmeans check and passes on neither colors, kmeans nor m. An
      // omitted dither counts as true.
      return quarne::quantize::quantize_to_palette(o->image, *palette, dither.value_or(true));
    }
    if (kmeans < 0) return quarne::fail(quarne::ZudError::value("kmeans must not be negative"));
    return quarne::quantize::quantize(o->image, static_cast<std::uint32_t>(colors), kmeans, m);
  });
  return image_result(std::move(r));
}

}  // namespace quarne_py::image_palette
