// Image methods that make a new image without an existing one: new, open,
// frombytes, the noise generator and the two open validators.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <variant>

#include "common/alloc.h"
#include "common/format.h"
#include "quarne/color/color_string.h"
#include "quarne/format_names.h"
#include "quarne/image/file_io.h"
#include "quarne/image/open.h"
#include "quarne/image/raw_bytes_io.h"
#include "quarne/mode.h"
#include "quarne/ops/generators.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_io.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"

namespace quarne_py::image_io {

// Builds images from a colour, a file, raw bytes or noise on behalf of Python callers. The
// argument readers come first: they return false with an exception set, and the entries then
// return nullptr. Each entry matches its arguments, converts them to C++ values under the
// interpreter lock, calls the core, and wraps the result with image_result. File reading, decoding
// and frombytes run with the lock released, so everything they use must be converted or copied by
// then. The open validators share open()'s argument checks but make no image.
bool arg_str(PyObject* o, const Params& p, const char* name, std::string* out) {
  if (!PyUnicode_Check(o)) return arg_type_error(p, name, "str", o);
  return utf8_from_str(o, out) || arg_refused(p, name);
}

// Range is checked in two stages. An int beyond 64 bits, such as 2**70, never reaches v and is
// reported without its value; one that fits 64 bits but not 32, such as -1 or 4294967296, is
// reported with it. *out is written only on success.
bool arg_u32(PyObject* o, const Params& p, const char* name, std::uint32_t* out) {
  std::int64_t v = 0;
  const int r = integer_from_python(o, &v);
  if (r < 0) return arg_refused(p, name);
  if (r == 0) {
    // A result of 0 covers both a non-integer and an integer too large for 64 bits. This test
    // tells them apart, so the first becomes a TypeError and the second an OverflowError.
    if (PyLong_Check(o) || PyIndex_Check(o)) {
      PyErr_SetString(PyExc_OverflowError,
                      common::format("{}() argument '{}': integer out of range for an unsigned "
                                     "32-bit value",
                                     p.fname, name)
                          .c_str());
      return arg_refused(p, name);
    }
    return int_type_error(p, name, o);
  }
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError,
                    common::format("{}() argument '{}': {} is out of range for an unsigned "
                                   "32-bit value",
                                   p.fname, name, v)
                        .c_str());
    return arg_refused(p, name);
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

bool arg_size(PyObject* o, const Params& p, std::uint32_t* w, std::uint32_t* h) {
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
    PyErr_SetString(PyExc_TypeError,
                    common::format("{}() argument 'size' must be a tuple of two integers, not {}",
                                   p.fname, type_name(o))
                        .c_str());
    return arg_refused(p, "size");
  }
  // The width is stored before the height is checked, so after a failure *w may already have
  // changed and neither value should be used.
  return arg_u32(PyTuple_GET_ITEM(o, 0), p, "size", w) &&
         arg_u32(PyTuple_GET_ITEM(o, 1), p, "size", h);
}

// Calls the exception type with (errno, text, filename), the arguments from which OSError fills
// its attributes. The caller keeps its own reference to filename. If building the exception fails,
// that failure is the one left set.
PyObject* raise_os_error(PyObject* type, int code, const char* text, PyObject* filename) {
  Ref exc = Ref::steal(PyObject_CallFunction(type, "isO", code, text, filename));
  // The class is taken from the object built, as OSError's constructor can return a subclass
  // chosen by errno.
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

PyObject* none_result(const quarne::Result<void>& r) {
  if (!r) return raise_error(r.error());
  Py_RETURN_NONE;
}

namespace {

using quarne::Image;

// ---- new ----

// Every reading of the colour argument that applies; a failed one is simply absent.
struct ColorReadings {
  // Empty when the colour is not a str, and also when it is a str that UTF-8 cannot carry.
  std::optional<std::string> text;
  std::optional<std::uint8_t> byte;
  std::optional<std::vector<std::uint8_t>> tuple;  // two to four bytes
  // Overlaps with byte: 200 fills byte, i32 and real, while -1 fills only i32 and real. new_image
  // picks the one that suits the mode.
  std::optional<std::int32_t> i32;
  std::optional<double> real;
};

// Gives nothing both for a non-integer and for a failed conversion, and clears the latter's
// exception so that the next reading starts without one pending.
std::optional<std::int64_t> read_int(PyObject* o) {
  std::int64_t v = 0;
  const int r = integer_from_python(o, &v);
  if (r < 0) drop_ordinary_error();
  if (r <= 0) return std::nullopt;
  return v;
}

ColorReadings read_color(PyObject* c) {
  ColorReadings r;
  if (PyUnicode_Check(c)) {
    std::string s;
    if (utf8_from_str(c, &s)) r.text = std::move(s);
    else drop_ordinary_error();
  }
  if (auto v = read_int(c)) {
    if (*v >= 0 && *v <= 255) r.byte = static_cast<std::uint8_t>(*v);
    if (*v >= std::numeric_limits<std::int32_t>::min() &&
        *v <= std::numeric_limits<std::int32_t>::max())
      r.i32 = static_cast<std::int32_t>(*v);
  }
  if (PyTuple_Check(c) && PyTuple_GET_SIZE(c) >= 2 && PyTuple_GET_SIZE(c) <= 4) {
    std::vector<std::uint8_t> items;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c); ++i) {
      auto v = read_int(PyTuple_GET_ITEM(c, i));
      // Stopping early leaves items shorter than the tuple, and the length test below then rejects
      // it: (1, 2, 300) yields two items against three, so no tuple reading is recorded.
      if (!v || *v < 0 || *v > 255) break;
      items.push_back(static_cast<std::uint8_t>(*v));
    }
    if (items.size() == static_cast<std::size_t>(PyTuple_GET_SIZE(c))) r.tuple = std::move(items);
  }
  const double d = PyFloat_AsDouble(c);
  // -1.0 is both a valid number and the failure marker of PyFloat_AsDouble, so only a pending
  // exception tells a failure from a real -1.0.
  if (d == -1.0 && PyErr_Occurred()) drop_ordinary_error();
  else r.real = d;
  return r;
}

// The first byte goes lowest: pack(1, 2, 3, 255) is 0xFF030201. Each byte is widened before its
// shift, because shifting a promoted int by 24 could reach the sign bit.
std::uint32_t pack(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return std::uint32_t{b0} | (std::uint32_t{b1} << 8) | (std::uint32_t{b2} << 16) |
         (std::uint32_t{b3} << 24);
}

// A double rounded to single precision the way the hardware rounds, with
// values beyond the float range going to infinity or the largest float.
float to_float(double v) {
  // Converting a finite double beyond the float range is not defined by the language, so those
  // values are settled here. NaN and infinities skip this block and convert as they are.
  if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
    // FLT_MAX is 2^128 - 2^104 and the spacing there is 2^104, so half a step is 2^103. A value at
    // or past that midpoint rounds to infinity, as 1e39 does; one below it rounds back to FLT_MAX.
    const double half_ulp_past_max = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    const float big = std::fabs(v) >= half_ulp_past_max ? INFINITY : FLT_MAX;
    return v < 0 ? -big : big;
  }
  return static_cast<float>(v);
}

PyObject* type_error(const char* text) { return fail_with(PyExc_TypeError, text); }

// Encodes lone surrogates too, which strict UTF-8 refuses: U+D800 becomes the bytes ED A0 80.
// Gives an empty string if even that fails, with the exception dropped.
std::string surrogate_bytes(PyObject* str) {
  Ref b = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!b) {
    drop_ordinary_error();
    return {};
  }
  return std::string(PyBytes_AS_STRING(b.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.get())));
}

constexpr const char* NEW_NAMES[] = {"mode", "size", "color"};
constexpr Params NEW_PARAMS = {"new", NEW_NAMES, 2};

}  // namespace

PyObject* new_image(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {};
  if (!match_args(args, kwargs, NEW_PARAMS, a)) return nullptr;
  std::string mode;
  std::uint32_t w = 0, h = 0;
  if (!arg_str(a[0], NEW_PARAMS, "mode", &mode) || !arg_size(a[1], NEW_PARAMS, &w, &h))
    return nullptr;
  // An unknown mode leaves this empty and is not refused here. Every comparison with a specific
  // mode is then false, and the text itself is handed to Image::new_image at the end.
  const std::optional<quarne::Mode> typed = quarne::mode_from_text(mode);
  const ColorReadings c = absent(a[2]) ? ColorReadings{} : read_color(a[2]);
  const std::size_t tuple_len = c.tuple ? c.tuple->size() : 0;

  // Stays 0 when no colour is given. The first matching branch below decides, so the modes with
  // wide pixels must come before the plain byte: for mode I, 300 needs the i32 reading, which byte
  // cannot hold.
  std::uint32_t value = 0;
  if (!absent(a[2]) && PyUnicode_Check(a[2])) {
    // A str that UTF-8 cannot carry (lone surrogates) is parsed with its
    // surrogates encoded as they stand, so that it fails like any bad text.
    const std::string text = c.text ? *c.text : surrogate_bytes(a[2]);
    auto rgba = quarne::color::parse_color_str(text);
    if (!rgba) return raise_error(std::move(rgba.error()));
    value = pack((*rgba)[0], (*rgba)[1], (*rgba)[2], (*rgba)[3]);
  } else if (typed == quarne::Mode::I && c.i32) {
    // A negative number keeps its two's complement bits, so -1 is stored as 0xFFFFFFFF.
    value = static_cast<std::uint32_t>(*c.i32);
  } else if (typed == quarne::Mode::F && c.real) {
    float f = to_float(*c.real);
    // The float's bit pattern is stored, not its numeric value: 1.0 becomes 0x3F800000.
    std::memcpy(&value, &f, 4);
  } else if (quarne::mode_i16(typed) && c.i32) {
    // Only the low 16 bits are kept, so 70000 becomes 4464 and -1 becomes 65535.
    value = static_cast<std::uint32_t>(*c.i32) & 0xFFFF;
  } else if (c.byte) {
    // Only the lowest byte is set, the same as pack(200, 0, 0, 0) for 200. The number is not
    // spread over the other channels.
    value = *c.byte;
  } else if (tuple_len == 2) {
    if (typed == quarne::Mode::P) return type_error("color must be int or single-element tuple");
    const auto& t = *c.tuple;
    // A pair is grey and alpha: (100, 50) packs as 100, 100, 100, 50.
    value = pack(t[0], t[0], t[0], t[1]);
  } else if (tuple_len == 3) {
    if (quarne::mode_in(typed, {quarne::Mode::One, quarne::Mode::I, quarne::Mode::L}) ||
        quarne::mode_i16(typed))
      return type_error("color must be int or single-element tuple");
    if (typed == quarne::Mode::F) return type_error("must be real number, not tuple");
    const auto& t = *c.tuple;
    // Mode P is passed over because the block below packs the tuple itself.
    if (typed != quarne::Mode::P) value = pack(t[0], t[1], t[2], 255);
  } else if (tuple_len == 4) {
    const auto& t = *c.tuple;
    value = pack(t[0], t[1], t[2], t[3]);
  }

  // In mode P an integer is a palette index and not a colour, so it takes a different constructor.
  // A missing colour means index 0.
  if (typed == quarne::Mode::P) {
    if (c.byte || absent(a[2]))
      return image_result(Image::new_palette_index(w, h, c.byte.value_or(0)));
    // A fourth value of 255 adds nothing to an opaque colour, so (1, 2, 3, 255) is treated like
    // (1, 2, 3). Any other alpha is refused just below.
    if (tuple_len == 3 || (tuple_len == 4 && (*c.tuple)[3] == 255)) {
      const auto& t = *c.tuple;
      return image_result(Image::new_image("P", w, h, pack(t[0], t[1], t[2], 255)));
    }
    if (tuple_len == 4)
      return fail_with(PyExc_ValueError, "cannot add non-opaque RGBA color to RGB palette");
  }
  return image_result(Image::new_image(mode, w, h, value));
}

// ---- open ----

namespace {

constexpr const char* OPEN_NAMES[] = {"fp", "mode", "formats"};
constexpr Params OPEN_PARAMS = {"open", OPEN_NAMES, 1};
constexpr const char* VALIDATE_NAMES[] = {"mode", "formats"};
// Zero required names: both may be left out, as in open().
constexpr Params VALIDATE_PARAMS = {"validate_open_inputs", VALIDATE_NAMES, 0};

// mode and formats, converted and checked; false with the error raised.
bool open_inputs(PyObject* mode_obj, PyObject* formats_obj,
                 std::optional<std::vector<std::string>>* allowed) {
  // Conversion takes two steps: Python objects into the binding's own variants, then those into
  // the core's, which know nothing of Python. The core does the judging, and *allowed is written
  // only when it accepts.
  OpenModeInput mode;
  OpenFormatsInput formats;
  if (!open_mode_input_from_python(mode_obj, &mode)) return false;
  if (!open_formats_input_from_python(formats_obj, &formats)) return false;
  quarne::image::OpenModeInput core_mode;
  if (const auto* t = std::get_if<ModeText>(&mode)) core_mode = quarne::image::OpenModeText{t->text};
  else if (const auto* o = std::get_if<OtherText>(&mode))
    core_mode = quarne::image::OpenModeOther{o->text};
  quarne::image::OpenFormatsInput core_formats;
  // The list is moved out, as formats is not used for its contents again.
  if (auto* list = std::get_if<std::vector<std::string>>(&formats)) core_formats = std::move(*list);
  else if (std::holds_alternative<TypeName>(formats))
    core_formats = quarne::image::OpenFormatsOther{};
  auto r = quarne::image::validate_python_open_inputs(core_mode, std::move(core_formats));
  if (!r) {
    raise_error(std::move(r.error()));
    return false;
  }
  *allowed = std::move(*r);
  return true;
}

// The failure of a whole-file read as a user of open() expects it.
PyObject* raise_read_failure(const quarne::ZudError& e, PyObject* fp, const std::string& path) {
  // An error that did not come from the operating system gets code 0, which matches none of the
  // cases below and so ends in raise_error.
  const int code = e.kind == quarne::ZudError::Kind::Io && e.io ? e.io->code : 0;
  // A file the caller may not read is reported as a missing one is, with its
  // name, as Python's own open() does.
  if (code == ENOENT || code == EACCES || code == EPERM) {
    // The name keeps the kind the caller used: a path given as bytes is reported as bytes, any
    // other as str.
    Ref name = Ref::steal(PyBytes_Check(fp) ? PyBytes_FromStringAndSize(path.data(),
                                                                        static_cast<Py_ssize_t>(path.size()))
                                            : to_str(path));
    if (!name) return nullptr;
    if (code != ENOENT) return raise_os_error(PyExc_PermissionError, code, std::strerror(code), name.get());
    return raise_os_error(PyExc_FileNotFoundError, code, "No such file or directory", name.get());
  }
  if (code == EISDIR) {
    Ref name = Ref::steal(to_str(path));
    if (!name) return nullptr;
    return raise_os_error(PyExc_IsADirectoryError, code, "Is a directory", name.get());
  }
  return raise_error(e);
}

PyObject* not_bytes(PyObject* o) {
  PyErr_SetString(PyExc_TypeError,
                  common::format("a bytes-like object is required, not '{}'", type_name(o)).c_str());
  return nullptr;
}

// A template because the target is either a plain byte vector or the core's ByteSamples. Memory is
// reserved first through try_reserve, so that running out of it becomes a Python MemoryError and
// assign has the room it needs.
template <class Vec>
bool copy_into(const char* data, Py_ssize_t n, Vec* out) {
  if (!common::try_reserve(*out, static_cast<std::size_t>(n))) {
    PyErr_NoMemory();
    return false;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  out->assign(p, p + n);
  return true;
}

// bytes, bytearray or a sequence of integers 0..255, copied out.
template <class Vec>
bool bytes_of(PyObject* o, Vec* out) {
  // bytes and bytearray would also pass as sequences. Taking them first copies the whole buffer at
  // once, without fetching an integer object for each byte.
  if (PyBytes_Check(o)) return copy_into(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), out);
  if (PyByteArray_Check(o)) return copy_into(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o), out);
  // A str is a sequence as well, but of strings, so it is turned away here with the bytes-like
  // message and not with a complaint about its first item.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    not_bytes(o);
    return false;
  }
  Ref seq = Ref::steal(PySequence_Fast(o, "a bytes-like object is required"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // Earlier contents would otherwise stay in front, since the loop appends.
  out->clear();
  if (!common::try_reserve(*out, static_cast<std::size_t>(n))) {
    PyErr_NoMemory();
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    std::int64_t v = 0;
    const int r = integer_from_python(item, &v);
    if (r < 0) return false;
    if (r == 0 && !(PyLong_Check(item) || PyIndex_Check(item))) {
      PyErr_SetString(PyExc_TypeError,
                      common::format("'{}' object cannot be interpreted as an integer",
                                     type_name(item))
                          .c_str());
      return false;
    }
    // Here 0 can only mean an integer too large for 64 bits, since other types were refused above.
    // It is outside the byte range as well, so it shares the ValueError.
    if (r == 0 || v < 0 || v > 255) {
      PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
      return false;
    }
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

}  // namespace

// A plain function over the template, so that callers in other sources can link to it without
// seeing the template's body.
bool byte_vector(PyObject* o, std::vector<std::uint8_t>* out) { return bytes_of(o, out); }

// Works from cheap checks to costly ones: mode and formats, then each format name, then the path,
// and last the reading and decoding. A bad argument therefore fails before the file or the read()
// method is touched.
PyObject* open(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {};
  if (!match_args(args, kwargs, OPEN_PARAMS, a)) return nullptr;
  std::optional<std::vector<std::string>> allowed;
  if (!open_inputs(a[1], a[2], &allowed)) return nullptr;
  // Unknown names are reported before any byte of the file is read.
  for (const auto& name : allowed.value_or(std::vector<std::string>{})) {
    if (auto f = quarne::format::parse_format_str(name); !f) return raise_error(std::move(f.error()));
  }
  std::optional<std::string> path;
  if (!host_path_from_python(a[0], &path)) return nullptr;

  std::vector<std::uint8_t> bytes;
  // An empty path means the argument is not a path, and it is then treated as a file object.
  if (path) {
    auto read = without_gil([&] { return quarne::image::read_whole_file(*path); });
    if (!read) return raise_read_failure(read.error(), a[0], *path);
    bytes = std::move(*read);
  } else {
    // read() is called without a size, so it must give the whole contents. The call needs the
    // lock, unlike the file read above. A missing method or an exception inside it reaches the
    // caller unchanged.
    Ref data = Ref::steal(PyObject_CallMethod(a[0], "read", nullptr));
    if (!data || !byte_vector(data.get(), &bytes)) return nullptr;
  }
  // The bytes are owned by this function, so decoding needs no Python object while the lock is
  // released.
  return image_result(without_gil(
      [&] { return quarne::image::open_bytes_with_formats(std::move(bytes), allowed); }));
}

PyObject* validate_open_inputs(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2] = {};
  if (!match_args(args, kwargs, VALIDATE_PARAMS, a)) return nullptr;
  std::optional<std::vector<std::string>> allowed;
  // The accepted list is discarded, as only the success or the exception matters. The lookup of
  // each format name that open() does afterwards is not part of this check.
  if (!open_inputs(a[0], a[1], &allowed)) return nullptr;
  Py_RETURN_NONE;
}

namespace {
constexpr const char* SOURCE_NAMES[] = {"fp"};
constexpr Params SOURCE_PARAMS = {"validate_open_source", SOURCE_NAMES, 1};
}  // namespace

PyObject* validate_open_source(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* fp = nullptr;
  if (!match_args(args, kwargs, SOURCE_PARAMS, &fp)) return nullptr;
  // The length is passed because bytes may hold a zero anywhere, and that zero is what is being
  // sought. Only bytes objects are examined; any other argument is accepted as it is.
  if (PyBytes_Check(fp) && std::memchr(PyBytes_AS_STRING(fp), 0,
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(fp))))
    return fail_with(PyExc_ValueError, "embedded null byte");
  Py_RETURN_NONE;
}

// ---- frombytes ----

namespace {
constexpr const char* FROMBYTES_NAMES[] = {"mode", "size", "data", "decoder_name"};
constexpr Params FROMBYTES_PARAMS = {"frombytes", FROMBYTES_NAMES, 3};
}  // namespace

PyObject* frombytes(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[4] = {};
  if (!match_args(args, kwargs, FROMBYTES_PARAMS, a)) return nullptr;
  std::string mode, decoder = "raw";
  std::uint32_t w = 0, h = 0;
  if (!arg_str(a[0], FROMBYTES_PARAMS, "mode", &mode) || !arg_size(a[1], FROMBYTES_PARAMS, &w, &h))
    return nullptr;
  // A bytes object is read in place; it stays alive through args.
  std::span<const std::uint8_t> borrowed;
  // Only one of borrowed and owned is used, as in_place decides. Other sources are copied because
  // a bytearray or list could be changed by another thread once the lock is released, whereas
  // bytes cannot change.
  quarne::raster::ByteSamples owned;
  const bool in_place = PyBytes_Check(a[2]);
  if (in_place) {
    borrowed = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[2])),
                static_cast<std::size_t>(PyBytes_GET_SIZE(a[2]))};
  } else if (PyUnicode_Check(a[2])) {
    PyErr_SetString(PyExc_TypeError,
                    "frombytes() argument 'data': a bytes-like object is required, not 'str'");
    return nullptr;
  } else if (!bytes_of(a[2], &owned)) {
    // Keep the reader's exception class; say which argument it was.
    std::string text;
    // Takes the pending exception away and returns its class, so that a ValueError for 256 stays a
    // ValueError with the argument's name put in front.
    Ref t = take_error(&text);
    PyErr_SetString(t ? t.get() : PyExc_TypeError,
                    ("frombytes() argument 'data': " + text).c_str());
    return nullptr;
  }
  // The test is for a null slot and not absent(), so leaving the argument out keeps "raw" while an
  // explicit None goes to arg_str and is refused as not a str.
  if (a[3] && !arg_str(a[3], FROMBYTES_PARAMS, "decoder_name", &decoder)) return nullptr;
  return image_result(without_gil([&]() -> quarne::Result<Image> {
    // Checked after the data has been converted, so bad data is reported before an unknown
    // decoder. The error is built as a core value, because no Python exception can be set without
    // the lock.
    if (decoder != "raw")
      return quarne::fail(quarne::ZudError::make(quarne::ZudError::Kind::IOError,
                                                 "decoder " + decoder + " not available"));
    if (in_place) return quarne::image::frombytes_with_data(mode, w, h, borrowed);
    return quarne::image::frombytes_with_data(mode, w, h, std::move(owned));
  }));
}

// ---- effect_noise_from_size ----

namespace {
constexpr const char* NOISE_NAMES[] = {"size", "sigma"};
constexpr Params NOISE_PARAMS = {"effect_noise_from_size", NOISE_NAMES, 2};
}  // namespace

PyObject* effect_noise_from_size(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2] = {};
  if (!match_args(args, kwargs, NOISE_PARAMS, a)) return nullptr;
  std::uint32_t w = 0, h = 0;
  double sigma = 0;
  if (!arg_size(a[0], NOISE_PARAMS, &w, &h) || !arg_double(a[1], NOISE_PARAMS, "sigma", &sigma))
    return nullptr;
  // Runs with the interpreter lock held, unlike open and frombytes, so other Python threads wait
  // while the noise is made.
  return image_result(quarne::ops::generators::effect_noise_from_size(w, h, sigma));
}

}  // namespace quarne_py::image_io
