// Image methods for mode conversion and palettes: convert, remap_palette,
// getpalette_with_input.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/format.h"
#include "quarne/color/convert.h"
#include "quarne/image/palette.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_convert.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"

namespace quarne_py::image_convert {

using quarne::Image;

namespace {

// Provides the methods for mode conversion and palettes. Each one first turns its Python arguments
// into C++ values, then passes a lambda to with_receiver, which runs it on the image under the
// hold and lock state named in the template arguments. convert and remap_palette run with the
// interpreter lock released, so their lambdas use only those C++ values and report problems as
// return values. The results are unpacked afterwards, layer by layer, into an exception or a
// Python object. arg_bytes is also usable from outside, as it sits beyond the unnamed namespace.
constexpr const char* CONVERT_NAMES[] = {"mode", "matrix", "dither", "palette", "colors"};
constexpr Params CONVERT_PARAMS = {"convert", CONVERT_NAMES, 0};
constexpr const char* REMAP_NAMES[] = {"dest_map", "source_palette"};
constexpr Params REMAP_PARAMS = {"remap_palette", REMAP_NAMES, 1};
constexpr const char* PALETTE_NAMES[] = {"rawmode"};
constexpr Params PALETTE_PARAMS = {"getpalette_with_input", PALETTE_NAMES, 0};

// f(item) for every item of a sequence, in order; false as soon as f is.
template <class F>
bool each_item(PyObject* o, F f) {
  // Gives the object itself if it is a list or tuple, otherwise a new list of its items. The Ref
  // keeps that alive while the loop uses its borrowed items.
  Ref fast = Ref::steal(PySequence_Fast(o, ""));
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!f(PySequence_Fast_GET_ITEM(fast.get(), i))) return false;
  return true;
}

// A non-str sequence of floats.
bool arg_doubles(PyObject* o, const Params& p, const char* name, std::vector<double>* out) {
  // A str is a sequence too as far as Python is concerned, so it has to be excluded by name.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return arg_type_error(p, name, "a sequence of floats", o);
  out->clear();
  return each_item(o, [&](PyObject* item) {
    const double v = PyFloat_AsDouble(item);
    // -1.0 is also a legitimate entry, so it counts as a failure only with an exception pending.
    if (v == -1.0 && PyErr_Occurred()) {
      // An exception that drop_ordinary_error will not drop stays pending and reaches the caller.
      // Others give way to one TypeError about the whole argument.
      if (!drop_ordinary_error()) return false;
      return arg_type_error(p, name, "a sequence of floats", o);
    }
    out->push_back(v);
    return true;
  });
}

// The text of a str argument, else its type name.
bool str_or_type(PyObject* o, std::variant<std::string, TypeName>* out) {
  // A wrong type is not an error yet: its name is kept so that the refusal can be worded later.
  // False is returned only if the text cannot be read as UTF-8.
  if (PyUnicode_Check(o)) {
    std::string s;
    if (!utf8_from_str(o, &s)) return false;
    *out = std::move(s);
  } else {
    *out = TypeName{type_name(o)};
  }
  return true;
}

}  // namespace

// bytes, bytearray or a sequence of integers 0..255.
bool arg_bytes(PyObject* o, const Params& p, const char* name, quarne::Bytes* out) {
  // The contents are copied, so out stays valid with the lock released, whatever happens to the
  // Python object afterwards. bytes and bytearray take the direct route, and other sequences are
  // checked item by item.
  if (PyBytes_Check(o)) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out->assign(s, s + PyBytes_GET_SIZE(o));
    return true;
  }
  if (PyByteArray_Check(o)) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    out->assign(s, s + PyByteArray_GET_SIZE(o));
    return true;
  }
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return arg_type_error(p, name, "a bytes-like object", o);
  out->clear();
  return each_item(o, [&](PyObject* item) {
    std::int64_t v = 0;
    const int r = integer_from_python(item, &v);
    if (r < 0) return false;
    // 0 from integer_from_python means the item is not an integer. Such an item and one out of
    // range, such as 256 or -1, get the same message, so the cast below never truncates.
    if (r == 0 || v < 0 || v > 255) return arg_type_error(p, name, "a sequence of integers 0..255", o);
    out->push_back(static_cast<std::uint8_t>(v));
    return true;
  });
}

// Argument errors come in two stages. Those found while reading a Python object are raised at
// once; those that depend on the mode of the image, or come after that check, are decided inside
// the lambda and carried out as a Refusal.
PyObject* convert(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[5] = {};
  if (!match_args(args, kwargs, CONVERT_PARAMS, a)) return nullptr;
  PyObject *mode_o = a[0], *matrix_o = a[1], *dither_o = a[2], *palette_o = a[3], *colors_o = a[4];
  std::optional<std::vector<double>> matrix;
  // emplace makes the optional hold a vector before it is filled, so afterwards a value in matrix
  // means the argument was given, even if it was empty.
  if (!absent(matrix_o) && !arg_doubles(matrix_o, CONVERT_PARAMS, "matrix", &matrix.emplace()))
    return nullptr;
  std::uint32_t colors = 0;
  if (!absent(colors_o) && !image_io::arg_u32(colors_o, CONVERT_PARAMS, "colors", &colors))
    return nullptr;
  // Dither: an unsigned 32-bit integer, a str, or anything else by type name.
  std::optional<std::variant<std::uint32_t, std::string, TypeName>> dither;
  if (!absent(dither_o)) {
    std::int64_t v = 0;
    // Only real int objects are converted. Others leave r at 0 and fall through to the str and
    // type name cases.
    const int r = PyLong_Check(dither_o) ? integer_from_python(dither_o, &v) : 0;
    if (r < 0) return nullptr;
    if (r == 1 && v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) {
      dither = static_cast<std::uint32_t>(v);
    } else if (PyUnicode_Check(dither_o)) {
      std::string s;
      if (!utf8_from_str(dither_o, &s)) return nullptr;
      dither = std::move(s);
    } else {
      dither = TypeName{type_name(dither_o)};
    }
  }
  std::optional<std::variant<std::string, TypeName>> mode;
  if (!absent(mode_o) && !str_or_type(mode_o, &mode.emplace())) return nullptr;
  std::variant<std::string, TypeName> palette_unused;
  if (!absent(palette_o) && !str_or_type(palette_o, &palette_unused)) return nullptr;

  // Words a TypeError for the binding's own argument checks.
  struct Refusal {
    // Only the pointer is stored while the lock is released; the exception is set after
    // with_receiver has returned.
    PyObject* type;
    std::string text;
  };
  auto r = with_receiver<Hold::Shared, Lock::Released>(
      self, [&](const Image& im) -> quarne::Result<std::variant<Image, Refusal>> {
        auto current = im.mode();
        if (!current) return quarne::fail(std::move(current.error()));
        std::string target;
        if (mode && std::holds_alternative<TypeName>(*mode))
          return Refusal{PyExc_TypeError, common::format("argument 1 must be str, not {}",
                                                         std::get<TypeName>(*mode).name)};
        if (!mode) {
          // Without a mode only a palette image is converted. Any other is copied, and matrix and
          // dither are then not looked at.
          if (*current != quarne::Mode::P) return im.copy();
          // A P image goes to the mode of its palette, or RGB if there is none. RGB turns into
          // RGBA when the image carries transparency, which would otherwise be lost.
          target = quarne::image::palette_mode(im).value_or("RGB");
          if (target == "RGB" && quarne::image::has_transparency_data(im)) target = "RGBA";
        } else {
          target = std::get<std::string>(*mode);
        }
        // An unrecognised name gives no value, which never equals the current mode, so without a
        // matrix the text goes on to quarne::convert::convert.
        const std::optional<quarne::Mode> target_mode = quarne::mode_from_text(target);
        // A matrix does work even when the mode stays the same, for example RGB to RGB, so only a
        // call without one can end in a copy.
        if (target_mode == *current && !matrix) return im.copy();
        if (matrix) {
          if (!quarne::mode_in(target_mode, {quarne::Mode::L, quarne::Mode::RGB}))
            return Refusal{PyExc_ValueError, "illegal conversion"};
          // Both 4 and 12 entries are accepted, though the message names only 12: a matrix of 5
          // gives "length 12, not 5".
          if (matrix->size() != 4 && matrix->size() != 12)
            return Refusal{PyExc_TypeError,
                           common::format("argument 2 must be sequence of length 12, not {}",
                                          matrix->size())};
          return quarne::convert::convert(im, target, matrix);
        }
        quarne::convert::DitherText text;
        // Reached only when there is a conversion without a matrix, so an unusable dither goes
        // unreported in the other cases.
        if (dither) {
          if (const auto* n = std::get_if<std::uint32_t>(&*dither)) {
            // Zero switches dithering off and any other number selects the same method, so 1 and 3
            // act alike. Without the argument, text keeps its default.
            text = *n == 0 ? "NONE" : "FLOYDSTEINBERG";
          } else if (std::holds_alternative<std::string>(*dither)) {
            return Refusal{PyExc_TypeError, "'str' object cannot be interpreted as an integer"};
          } else {
            return Refusal{PyExc_TypeError,
                           common::format("'{}' object cannot be interpreted as an integer",
                                          std::get<TypeName>(*dither).name)};
          }
        }
        return quarne::convert::convert(im, target, std::nullopt, text);
      });
  // Three layers are opened in order: an empty r has its exception set already, an empty *r holds
  // a core error to raise, and the variant inside holds the image or a Refusal.
  if (!r) return nullptr;
  if (!*r) return raise_error(std::move(r->error()));
  if (auto* refusal = std::get_if<Refusal>(&**r)) {
    PyErr_SetString(refusal->type, refusal->text.c_str());
    return nullptr;
  }
  return wrap_image(std::move(std::get<Image>(**r)));
}

// Runs under an exclusive hold, since the lambda gets the image as a mutable reference. The
// outcome is nevertheless returned as a separate image object through image_result.
PyObject* remap_palette(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2] = {};
  if (!match_args(args, kwargs, REMAP_PARAMS, a)) return nullptr;
  quarne::Bytes dest_map;
  if (!arg_bytes(a[0], REMAP_PARAMS, "dest_map", &dest_map)) return nullptr;
  std::optional<quarne::Bytes> source;
  if (!absent(a[1]) && !arg_bytes(a[1], REMAP_PARAMS, "source_palette", &source.emplace()))
    return nullptr;
  auto r = with_receiver<Hold::Exclusive, Lock::Released>(self, [&](Image& im) {
    std::optional<std::span<const std::uint8_t>> src;
    // The span only views source, which lives in the enclosing function and so outlasts the call.
    if (source) src = *source;
    return quarne::image::remap_palette_with_source(im, dest_map, src);
  });
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

// Runs without a hold and keeps the interpreter lock. Returns a list of integers, one for each
// palette byte, or None when there is no palette to give.
PyObject* getpalette_with_input(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, PALETTE_PARAMS, a)) return nullptr;
  std::optional<std::string> raw;
  if (!absent(a[0]) && !image_io::arg_str(a[0], PALETTE_PARAMS, "rawmode", &raw.emplace()))
    return nullptr;
  auto r = with_receiver<Hold::None, Lock::Held>(self, [&](const Image& im) {
    std::optional<std::string_view> mode;
    if (raw) mode = *raw;
    return quarne::image::getpalette_with_input(im, mode);
  });
  if (!r) return nullptr;
  if (!*r) return raise_error(std::move(r->error()));
  // The third layer is an optional palette: its absence is a normal answer, not an error.
  if (!**r) Py_RETURN_NONE;
  const auto& bytes = ***r;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(bytes.size())));
  if (!list) return nullptr;
  // PyList_SET_ITEM takes over the reference to v, so v is not released here. If an integer cannot
  // be made, the Ref frees the partly filled list, whose empty slots Python tolerates.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    PyObject* v = PyLong_FromLong(bytes[i]);
    if (!v) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  // Hands the reference to the caller; without release the Ref would drop the list on return.
  return list.release();
}

}  // namespace quarne_py::image_convert
