// ImageFont: one face of a scalable font file at one size. Objects come from
// truetype, load_default and the two variant methods; every method checks
// that it runs on the creating thread (the font's caches are not safe across
// threads), then measures, renders, reports metrics or moves the variation
// axes through the font layer with the interpreter lock held.
#include "quarne_py/image_font.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/format.h"
#include "quarne/font/glyph_mask.h"
#include "quarne/font/scalable_font.h"
#include "quarne/font/text_layout.h"
#include "quarne/font/variation_metadata.h"
#include "quarne/image/raw_bytes_io.h"
#include "quarne/ops/transpose.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/draw_args.h"
#include "quarne_py/errors.h"
#include "quarne_py/function_args.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"
#include "quarne_py/thread_bound.h"

namespace quarne_py {

namespace {

using quarne::font::ImageFontTextInput;
using quarne::font::ImageFontTextOptions;
using quarne::font::ScalableFont;
using quarne::font::TextMask;
namespace imagingfont = quarne::font::imagingfont;

// tp_alloc constructs no C++ objects, so new_font builds font, holds and owner by placement new,
// and tp_dealloc destroys font and holds by hand. A member added here must be constructed in
// new_font too.
struct PyFont {
  PyObject_HEAD
  std::optional<ScalableFont> font;  // always set once made
  // Taken shared by reading, measuring and rendering methods and exclusively by the ones that set
  // variations, so the axes cannot move under a call that is still using the font.
  Holds holds;
  // Built in new_font on the thread that creates the object; on_owner_thread compares later
  // callers with it.
  OwnerThread owner;
};

// An unchecked cast: the object must already be known to be a PyFont, for example through
// is_image_font.
PyFont* as_font(PyObject* o) { return reinterpret_cast<PyFont*>(o); }

// Declared ahead because the loaders below reach it, while its definition needs g_type, which
// needs the method table that names those loaders.
PyObject* new_font(ScalableFont font);

// False with the refusal set when the caller is not the creating thread.
bool on_owner_thread(PyObject* self) { return as_font(self)->owner.check("ImageFont"); }

// The frame of every method: arguments matched, the thread checked, the
// receiver held while `body` converts and runs. `body` returns a new
// reference or nullptr with an error set.
template <bool EXCLUSIVE, std::size_t N, class Body>
PyObject* font_method(PyObject* self, PyObject* args, PyObject* kwargs, const Params& p, Body&& body) {
  // Slots start as null, which is how a body tells an omitted argument from a passed one. N must
  // cover every name in p, because match_args gets just a bare pointer.
  std::array<PyObject*, N + 1> a{};
  if (!match_args(args, kwargs, p, a.data())) return nullptr;
  if (!on_owner_thread(self)) return nullptr;
  // Taken before the body converts arguments, since a conversion can run Python code such as
  // __index__ or __str__ that calls back into the same font.
  ScopedHold<EXCLUSIVE> hold(as_font(self)->holds);
  if (!hold.ok()) return nullptr;
  // A C++ exception must not unwind through the interpreter's C frames, so running out of memory
  // becomes MemoryError.
  try {
    return body(*as_font(self)->font, a);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// A getter or a method without arguments, under a shared hold.
template <class Body>
PyObject* font_read(PyObject* self, Body&& body) {
  if (!on_owner_thread(self)) return nullptr;
  SharedHold hold(as_font(self)->holds);
  if (!hold.ok()) return nullptr;
  try {
    return body(*as_font(self)->font);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// ---- argument converters ------------------------------------------------------------

bool size_arg(PyObject* o, const Params& p, float* out) {
  double v = 0.0;
  if (!draw_arg_double(o, p, "size", &v)) return false;
  *out = static_cast<float>(v);
  return true;
}

// An int (or an object with __index__) read as a 64-bit T; the call's TypeError
// for anything else, Python's own OverflowError when it does not fit.
template <class T>
bool int64_arg(PyObject* o, const Params& p, const char* name, T* out) {
  // int_type_error returns false after setting the error, so arg_failed runs too and its false is
  // what the caller gets. The str, bool and bytes converters below chain the same way.
  if (!PyLong_Check(o) && !PyIndex_Check(o)) return int_type_error(p, name, o) || arg_failed(name);
  Ref v = Ref::steal(PyNumber_Index(o));
  if (!v) return arg_failed(name);
  T x;
  // The signedness of T picks the range: -1 is fine for the signed instance_index but raises
  // OverflowError for the unsigned index of truetype.
  if constexpr (std::is_signed_v<T>) x = PyLong_AsLongLong(v.get());
  else x = PyLong_AsUnsignedLongLong(v.get());
  // -1, or its unsigned image 2**64 - 1, is also a valid value, so it counts as failure only when
  // an exception is pending.
  if (x == static_cast<T>(-1) && PyErr_Occurred()) return arg_failed(name);
  *out = x;
  return true;
}

bool str_arg(PyObject* o, const Params& p, const char* name, std::string* out) {
  return image_io::arg_str(o, p, name, out) || arg_failed(name);
}

// None or absent: nothing; a str: the text; anything else the argument error.
bool optional_str_arg(PyObject* o, const Params& p, const char* name, std::optional<std::string>* out) {
  if (absent(o)) return true;
  std::string s;
  if (!str_arg(o, p, name, &s)) return false;
  *out = std::move(s);
  return true;
}

bool bool_arg(PyObject* o, const Params& p, const char* name, bool* out) {
  return arg_bool(o, p, name, out) || arg_failed(name);
}

bool bytes_arg(PyObject* o, const Params& p, const char* name, std::vector<std::uint8_t>* out) {
  return arg_bytes(o, p, name, out) || arg_failed(name);
}

// The text of getlength and getsize: a str only.
bool plain_text_arg(PyObject* o, const Params& p, std::string* out) { return str_arg(o, p, "text", out); }

// A sequence of str only (a str itself is not one); anything else leaves
// the features absent and marks them unusable. Never fails.
void features_arg(PyObject* o, ImageFontTextOptions* opts) {
  if (absent(o)) return;
  std::vector<std::string> features;
  // A str is itself a sequence of one-character strings, so "kern" would pass as four features
  // without the second test.
  bool ok = PySequence_Check(o) && !PyUnicode_Check(o);
  if (ok) {
    Ref seq = Ref::steal(PySequence_Fast(o, ""));
    ok = static_cast<bool>(seq);
    // ok is tested before the size is read, so a failed PySequence_Fast is not dereferenced.
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
      std::string s;
      // One bad item spoils the whole list: ["kern", 5] sets features_invalid and leaves no
      // features.
      ok = PyUnicode_Check(item) && utf8_from_str(item, &s);
      if (ok) features.push_back(std::move(s));
    }
  }
  if (ok) {
    opts->features = std::move(features);
  } else {
    // The conversion error is cleared so that the call goes on; the font layer learns of the bad
    // value from the flag.
    drop_ordinary_error();
    opts->features_invalid = true;
  }
}

// A tuple of exactly two numbers; anything else leaves the start absent and
// marks it unusable. Never fails.
void start_arg(PyObject* o, ImageFontTextOptions* opts) {
  if (absent(o)) return;
  // A list such as [1, 2] or a tuple of three is marked unusable even though its items are
  // numbers.
  if (PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 2) {
    const double x = PyFloat_AsDouble(PyTuple_GET_ITEM(o, 0));
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legal coordinate, so the
    // pending exception decides.
    if (!(x == -1.0 && PyErr_Occurred())) {
      const double y = PyFloat_AsDouble(PyTuple_GET_ITEM(o, 1));
      if (!(y == -1.0 && PyErr_Occurred())) {
        opts->start = std::pair{x, y};
        return;
      }
    }
  }
  drop_ordinary_error();
  // Despite its name the flag is set for every unusable start, not just for a float.
  opts->start_is_float = true;
}

// The options of a font method: every parameter after `text`.
template <std::size_t N>
bool options_args(const std::array<PyObject*, N>& a, const Params& p, ImageFontTextOptions* o) {
  // The array has one slot more than there are names, so the view is cut to p.names.size().
  // Starting at 1 skips text, which callers convert after the options.
  return imagefont_options_from_python(std::span<PyObject* const>(a.data(), p.names.size()), p, 1, nullptr, o);
}

// str(): UTF-8 of the object, or of str() of it.
bool text_of(PyObject* obj, std::string* out) {
  // An int such as 5 becomes "5". Bytes must be handled before calling, as str() would give their
  // printed form with the b prefix.
  if (PyUnicode_Check(obj)) return utf8_from_str(obj, out);
  Ref s = Ref::steal(PyObject_Str(obj));
  return s && utf8_from_str(s.get(), out);
}

// ---- results --------------------------------------------------------------------------

// An "RGBA" image of the colour mask when the mode asked for it, else an "L"
// image of the coverage bytes.
PyObject* mask_image(TextMask mask, const ImageFontTextOptions& o) {
  const auto w = static_cast<std::uint32_t>(mask.width), h = static_cast<std::uint32_t>(mask.height);
  // The test is on the requested mode, not on the mask, so for "RGBA" the mask must carry four
  // bytes per pixel.
  if (o.mode && *o.mode == "RGBA")
    return image_result(quarne::image::frombytes_with_data("RGBA", w, h, std::span<const std::uint8_t>(mask.bytes)));
  return image_result(quarne::Image::from_luma_mask(w, h, quarne::raster::ByteSamples(mask.bytes.begin(), mask.bytes.end())));
}

PyObject* mask_and_offset(quarne::Result<TextMask> m, const ImageFontTextOptions& o) {
  if (!m) return raise_error(std::move(m.error()));
  // Read before the mask is moved into mask_image.
  const std::int32_t x = m->x, y = m->y;
  Ref image = Ref::steal(mask_image(std::move(*m), o));
  if (!image) return nullptr;
  // Gives (image, (x, y)). The O code takes its own reference, so image can release the one it
  // holds.
  return Py_BuildValue("(O(ii))", image.get(), x, y);
}

// ---- creation ---------------------------------------------------------------------------

// The whole file at `path`; nullopt for anything that cannot be read as a
// regular file.
std::optional<std::vector<std::uint8_t>> read_font_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Stays empty unless the loop reaches end of file, so a read that fails halfway gives no partial
  // font.
  std::optional<std::vector<std::uint8_t>> out;
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the file tested is the file read.
  // Directories and devices are refused.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<std::uint8_t> bytes;
    // st_size is a hint that avoids regrowth; the loop still reads to the end if the file has
    // another length by then.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal can interrupt read before data arrives; that is retried, while other errors end
      // the loop with out empty.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(bytes);
        break;
      }
      bytes.insert(bytes.end(), buf, buf + n);
    }
  }
  ::close(fd);
  return out;
}

// Common tail of the loaders and the variant methods: an error is raised, a font is wrapped in a
// new Python object owned by the calling thread.
PyObject* load_result(quarne::Result<ScalableFont> r) {
  if (!r) return raise_error(std::move(r.error()));
  return new_font(std::move(*r));
}

// A static method, so the first parameter is unused. Options are converted first, then the size is
// checked, and last fp is resolved as a path or an object with read.
PyObject* truetype(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 5> names = {"fp", "size", "index", "encoding", "layout_engine"};
  static constexpr Params p = {"truetype", names, 2};
  PyObject* a[5];
  if (!match_args(args, kwargs, p, a)) return nullptr;
  try {
    float size = 0.0f;
    std::uint64_t index = 0;
    std::string encoding;
    std::optional<std::string> layout_engine;
    // index and encoding are tested for null and not for None, so index=None is a TypeError here;
    // layout_engine accepts None.
    if (!size_arg(a[1], p, &size) || (a[2] && !int64_arg(a[2], p, "index", &index)) ||
        (a[3] && !str_arg(a[3], p, "encoding", &encoding)) ||
        !optional_str_arg(a[4], p, "layout_engine", &layout_engine))
      return nullptr;
    // A size the loader refuses is reported before the file is looked at.
    if (auto ok = quarne::font::check_font_size(size); !ok) return raise_error(std::move(ok.error()));
    std::optional<std::string> path;
    // An empty path after success means fp is not a path, and the file-object branch takes over.
    if (!host_path_from_python(a[0], &path)) return nullptr;
    std::vector<std::uint8_t> bytes;
    if (path) {
      auto read = read_font_file(*path);
      if (!read) return fail_with(PyExc_OSError, "cannot open resource");
      bytes = std::move(*read);
    } else {
      Ref read = Ref::steal(PyObject_GetAttrString(a[0], "read"));
      if (!read) {
        // Only a missing read attribute is turned into the TypeError below; another error raised
        // by the lookup is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return fail_with(PyExc_TypeError, "font must be a file path or file-like object");
      }
      // read is called once without a size, so it must return the whole font in one go.
      Ref data = Ref::steal(PyObject_CallNoArgs(read.get()));
      if (!data || !arg_bytes(data.get(), p, "fp", &bytes)) return nullptr;
    }
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    // An empty encoding is passed on as none, which is also what an omitted one becomes, as the
    // string starts out empty.
    return load_result(quarne::font::load_truetype_with_index(
        std::move(shared), index, encoding.empty() ? std::nullopt : std::optional(std::move(encoding)),
        std::move(layout_engine), nullptr, size));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* load_default(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> names = {"size"};
  static constexpr Params p = {"load_default", names, 0};
  PyObject* a[1];
  if (!match_args(args, kwargs, p, a)) return nullptr;
  // Used for both an omitted size and None.
  float size = 10.0f;
  if (!absent(a[0]) && !size_arg(a[0], p, &size)) return nullptr;
  try {
    return load_result(default_image_font(size));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// The receiver is held shared, and the variant becomes a separate object with its own hold state
// and owner thread.
PyObject* font_variant(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> names = {"size"};
  static constexpr Params p = {"font_variant", names, 0};
  return font_method<false, 1>(self, args, kwargs, p, [&](ScalableFont& f, auto& a) -> PyObject* {
    quarne::font::FontVariantOptions o;
    float size = 0.0f;
    // An unset o.size is different from 0: it means the caller gave no size.
    if (!absent(a[0])) {
      if (!size_arg(a[0], p, &size)) return nullptr;
      o.size = size;
    }
    return load_result(quarne::font::font_variant_with_options(f, std::move(o)));
  });
}

// Each option that is omitted or None stays unset in o, so the font layer can tell it from a given
// value. index=None is therefore accepted, unlike in truetype.
PyObject* font_variant_with_options(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 5> names = {"font_bytes", "size", "index", "encoding",
                                                       "layout_engine"};
  static constexpr Params p = {"font_variant_with_options", names, 0};
  return font_method<false, 5>(self, args, kwargs, p, [&](ScalableFont& f, auto& a) -> PyObject* {
    quarne::font::FontVariantOptions o;
    if (!absent(a[0])) {
      std::vector<std::uint8_t> bytes;
      if (!bytes_arg(a[0], p, "font_bytes", &bytes)) return nullptr;
      o.font_bytes = std::move(bytes);
    }
    if (!absent(a[1])) {
      float size = 0.0f;
      if (!size_arg(a[1], p, &size)) return nullptr;
      o.size = size;
    }
    if (!absent(a[2])) {
      std::uint64_t index = 0;
      if (!int64_arg(a[2], p, "index", &index)) return nullptr;
      o.index = index;
    }
    if (!optional_str_arg(a[3], p, "encoding", &o.encoding) ||
        !optional_str_arg(a[4], p, "layout_engine", &o.layout_engine))
      return nullptr;
    return load_result(quarne::font::font_variant_with_options(f, std::move(o)));
  });
}

PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return to_str(*s);
}

// Either part may be None. Both are built before the check, and a failure of one releases the
// other through its Ref.
PyObject* get_name(PyObject* self, PyObject*) {
  return font_read(self, [](ScalableFont& f) -> PyObject* {
    Ref family = Ref::steal(optional_text(f.family));
    Ref style = Ref::steal(optional_text(f.style));
    if (!family || !style) return nullptr;
    return PyTuple_Pack(2, family.get(), style.get());
  });
}

PyObject* get_size(PyObject* self, PyObject*) {
  return font_read(self, [](ScalableFont& f) { return PyFloat_FromDouble(f.size); });
}

// Copies the font data, so the bytes object stays valid after the font is gone.
PyObject* source_bytes(PyObject* self, PyObject*) {
  return font_read(self, [](ScalableFont& f) {
    const auto& b = *f.font_bytes;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
  });
}

// ---- measuring --------------------------------------------------------------------------

// Options, then text; the str or bytes routine of the core by the text's kind.
template <std::size_t N, class Str, class Bytes>
PyObject* measure_with_options(PyObject* self, PyObject* args, PyObject* kwargs, const Params& p, Str&& on_str,
                               Bytes&& on_bytes) {
  // Options are converted before text, so a bad option is reported ahead of bad text. N is the
  // number of names in p.
  return font_method<false, N>(self, args, kwargs, p, [&](ScalableFont& f, auto& a) -> PyObject* {
    ImageFontTextOptions o;
    ImageFontTextInput text;
    if (!options_args(a, p, &o) || !imagefont_text_input_from_python(a[0], &text)) return nullptr;
    // bytes input keeps its own routine and is not decoded here; the two alternatives handled are
    // the ones imagefont_text_input_from_python can store.
    if (auto* s = std::get_if<std::string>(&text.value)) return on_str(f, *s, o);
    return on_bytes(f, std::get<std::vector<std::uint8_t>>(text.value), o);
  });
}

// The four floats are widened because the d code of Py_BuildValue reads doubles.
PyObject* box_result(const quarne::Result<std::array<float, 4>>& r) {
  if (!r) return raise_error(r.error());
  const auto& b = *r;
  return Py_BuildValue("(dddd)", double{b[0]}, double{b[1]}, double{b[2]}, double{b[3]});
}

PyObject* float_result(const quarne::Result<float>& r) {
  if (!r) return raise_error(r.error());
  return PyFloat_FromDouble(*r);
}

PyObject* getbbox_with_options(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 7> names = {"text",     "mode",         "direction", "features",
                                                       "language", "stroke_width", "anchor"};
  static constexpr Params p = {"getbbox_with_options", names, 1};
  return measure_with_options<7>(
      self, args, kwargs, p,
      [](ScalableFont& f, const std::string& s, const ImageFontTextOptions& o) {
        return box_result(f.getbbox_with_options(s, o));
      },
      [](ScalableFont& f, const std::vector<std::uint8_t>& b, const ImageFontTextOptions& o) {
        return box_result(f.getbbox_bytes_with_options(b, o));
      });
}

// Returns a Python float, whereas getlength returns an int from the basic layout.
PyObject* getlength_with_options(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 5> names = {"text", "mode", "direction", "features", "language"};
  static constexpr Params p = {"getlength_with_options", names, 1};
  return measure_with_options<5>(
      self, args, kwargs, p,
      [](ScalableFont& f, const std::string& s, const ImageFontTextOptions& o) {
        return float_result(f.getlength_with_options(s, o));
      },
      [](ScalableFont& f, const std::vector<std::uint8_t>& b, const ImageFontTextOptions& o) {
        return float_result(f.getlength_bytes_with_options(b, o));
      });
}

// The str text of getlength and getsize, refused beyond the character limit.
template <class Body>
PyObject* plain_measure(PyObject* self, PyObject* args, PyObject* kwargs, const Params& p, Body&& body) {
  return font_method<false, 1>(self, args, kwargs, p, [&](ScalableFont& f, auto& a) -> PyObject* {
    std::string text;
    if (!plain_text_arg(a[0], p, &text)) return nullptr;
    // Thirty-one bytes cannot hold more characters than the limit.
    if (text.size() > 31)
      if (auto ok = quarne::font::check_text_length(text); !ok) return raise_error(std::move(ok.error()));
    return body(f, text);
  });
}

// Takes no options: the length comes from the basic layout routine with flags 0 and is returned as
// an int.
PyObject* getlength(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> names = {"text"};
  static constexpr Params p = {"getlength", names, 1};
  return plain_measure(self, args, kwargs, p, [](ScalableFont& f, const std::string& text) -> PyObject* {
    auto r = imagingfont::length_from_basic_layout_with_flags(f, text, 0);
    if (!r) return raise_error(std::move(r.error()));
    return PyLong_FromLong(*r);
  });
}

// Returns ((width, height), (x0, y0)), so the box's far corner is the sum of the two pairs.
PyObject* getsize(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> names = {"text"};
  static constexpr Params p = {"getsize", names, 1};
  return plain_measure(self, args, kwargs, p, [](ScalableFont& f, const std::string& text) -> PyObject* {
    auto r = imagingfont::bbox_from_run_with_flags(f, text, 0);
    if (!r) return raise_error(std::move(r.error()));
    const auto [x0, y0, x1, y1] = *r;
    // Subtracting as unsigned wraps instead of overflowing, which would be undefined for signed
    // values. With x0 = -2 and x1 = 10 the unsigned difference is 12, the true width.
    const auto w = static_cast<std::int32_t>(static_cast<std::uint32_t>(x1) - static_cast<std::uint32_t>(x0));
    const auto h = static_cast<std::int32_t>(static_cast<std::uint32_t>(y1) - static_cast<std::uint32_t>(y0));
    return Py_BuildValue("((ii)(ii))", w, h, x0, y0);
  });
}

// ---- masks ------------------------------------------------------------------------------

// Options, then text, then the mask of `render` on the text as a str
// (bytes read as Latin-1: every routine gives them the outcome of that str).
template <std::size_t N, class Render>
PyObject* mask_method(PyObject* self, PyObject* args, PyObject* kwargs, const Params& p, Render&& render) {
  return font_method<false, N>(self, args, kwargs, p, [&](ScalableFont& f, auto& a) -> PyObject* {
    ImageFontTextOptions o;
    ImageFontTextInput text;
    if (!options_args(a, p, &o) || !imagefont_text_input_from_python(a[0], &text)) return nullptr;
    // into_text gives str and bytes one path, so render deals with a single string type.
    return render(f, text.into_text(), o);
  });
}

// Order matters: slots follow it, and getmask_alpha_with_options uses the first nine names as its
// own list. New names must go after start unless that method is to take them too.
constexpr std::array<const char*, 12> MASK2_NAMES = {
    "text", "mode",  "direction",     "features", "language",  "stroke_width",
    "anchor", "ink", "start", "stroke_filled", "has_args", "has_kwargs"};

// Calls the font's own getmask2_with_options, while render_with_options calls the free function in
// imagingfont; both return the image with its offset.
PyObject* getmask2_image_with_options(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Params p = {"getmask2_image_with_options", MASK2_NAMES, 1};
  return mask_method<12>(self, args, kwargs, p,
                         [](ScalableFont& f, const std::string& s, const ImageFontTextOptions& o) {
                           return mask_and_offset(f.getmask2_with_options(s, o), o);
                         });
}

PyObject* render_with_options(PyObject* self, PyObject* args, PyObject* kwargs) {
  // stroke_filled sits before anchor here and after start in MASK2_NAMES. Options are matched by
  // name further on, so the differing order matters just to positional callers.
  static constexpr std::array<const char*, 10> names = {"text",     "mode",         "direction",     "features",
                                                        "language", "stroke_width", "stroke_filled", "anchor",
                                                        "ink",      "start"};
  static constexpr Params p = {"render_with_options", names, 1};
  return mask_method<10>(self, args, kwargs, p,
                         [](ScalableFont& f, const std::string& s, const ImageFontTextOptions& o) {
                           return mask_and_offset(imagingfont::getmask2_with_options(f, s, o), o);
                         });
}

PyObject* getmask_alpha_with_options(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Stops after start, which leaves out stroke_filled, has_args and has_kwargs. The result is the
  // image alone, without an offset.
  static constexpr Params p = {"getmask_alpha_with_options", std::span<const char* const>(MASK2_NAMES.data(), 9), 1};
  return mask_method<9>(self, args, kwargs, p,
                        [](ScalableFont& f, const std::string& s, const ImageFontTextOptions& o) -> PyObject* {
                          auto m = f.getmask_with_options(s, o);
                          if (!m) return raise_error(std::move(m.error()));
                          return mask_image(std::move(*m), o);
                        });
}

// Both arguments must be passed, but orientation may be None, which returns the mask without a
// transpose.
PyObject* get_transposed_mask_image(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> names = {"text", "orientation"};
  static constexpr Params p = {"get_transposed_mask_image", names, 2};
  return font_method<false, 2>(self, args, kwargs, p, [&](ScalableFont& f, auto& a) -> PyObject* {
    std::optional<std::string> orientation;
    ImageFontTextInput text;
    if (!optional_str_arg(a[1], p, "orientation", &orientation) || !imagefont_text_input_from_python(a[0], &text))
      return nullptr;
    auto mask = imagingfont::getmask(f, text.into_text());
    if (!mask) return raise_error(std::move(mask.error()));
    auto image = quarne::Image::from_luma_mask(static_cast<std::uint32_t>(mask->width),
                                               static_cast<std::uint32_t>(mask->height),
                                               quarne::raster::ByteSamples(mask->bytes.begin(), mask->bytes.end()));
    if (!image) return raise_error(std::move(image.error()));
    if (!orientation) return wrap_image(std::move(*image));
    auto turned = quarne::ops::transpose(*image, *orientation);
    if (!turned) return raise_error(std::move(turned.error()));
    // The transpose is computed here, so the result owns plain pixels.
    auto bytes = quarne::image::tobytes_unpacked(*turned);
    if (!bytes) return raise_error(std::move(bytes.error()));
    // Asked of the turned image, because a quarter turn swaps the sides: a 20 by 10 mask becomes
    // 10 by 20.
    auto dims = turned->size();
    if (!dims) return raise_error(std::move(dims.error()));
    const auto [w, h] = *dims;
    return image_result(
        quarne::Image::from_luma_mask(w, h, quarne::raster::ByteSamples(bytes->begin(), bytes->end())));
  });
}

// ---- metrics and properties -------------------------------------------------------------

using quarne::font::metric_px;
std::uint32_t ascent_of(const ScalableFont& f) { return metric_px(f.size_metrics.ascender); }
// The descender goes through descent_px, not through metric_px as the ascender and height do.
std::uint32_t descent_of(const ScalableFont& f) { return quarne::font::descent_px(f.size_metrics.descender); }

PyObject* getmetrics(PyObject* self, PyObject*) {
  return font_read(self, [](ScalableFont& f) {
    // The k code reads an unsigned long, which can be wider than std::uint32_t, so the casts are
    // required.
    return Py_BuildValue("(kk)", static_cast<unsigned long>(ascent_of(f)), static_cast<unsigned long>(descent_of(f)));
  });
}

// Gives the attribute getters the same thread check, shared hold and MemoryError handling as the
// methods.
template <class Read>
PyObject* property(PyObject* self, Read&& read) {
  return font_read(self, std::forward<Read>(read));
}

PyObject* get_family(PyObject* self, void*) {
  return property(self, [](ScalableFont& f) { return optional_text(f.family); });
}
PyObject* get_style(PyObject* self, void*) {
  return property(self, [](ScalableFont& f) { return optional_text(f.style); });
}
PyObject* get_ascent(PyObject* self, void*) {
  return property(self, [](ScalableFont& f) { return PyLong_FromUnsignedLong(ascent_of(f)); });
}
PyObject* get_descent(PyObject* self, void*) {
  return property(self, [](ScalableFont& f) { return PyLong_FromUnsignedLong(descent_of(f)); });
}
PyObject* get_height(PyObject* self, void*) {
  return property(self, [](ScalableFont& f) { return PyLong_FromUnsignedLong(metric_px(f.size_metrics.height)); });
}
PyObject* get_x_ppem(PyObject* self, void*) {
  return property(self, [](ScalableFont& f) { return PyLong_FromLong(f.size_metrics.x_ppem); });
}
PyObject* get_y_ppem(PyObject* self, void*) {
  return property(self, [](ScalableFont& f) { return PyLong_FromLong(f.size_metrics.y_ppem); });
}
PyObject* get_glyphs(PyObject* self, void*) {
  return property(self, [](ScalableFont& f) { return PyLong_FromLongLong(f.face.num_glyphs); });
}
PyObject* get_font_format(PyObject* self, void*) {
  return property(self, [](ScalableFont& f) { return to_str(gastrel::api::GT_Face_Format_Name(f.face)); });
}
// The answer is the lowest bit of face_flags; the other bits are ignored.
PyObject* get_is_scalable(PyObject* self, void*) {
  return property(self, [](ScalableFont& f) { return PyBool_FromLong((f.face.face_flags & 1) != 0); });
}

// ---- variations -------------------------------------------------------------------------

PyObject* bytes_of(const std::string& s) {
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Names are returned as bytes, not str, so no encoding is assumed here.
PyObject* names_result(quarne::Result<std::vector<std::string>> r) {
  if (!r) return raise_error(std::move(r.error()));
  // PyList_New leaves null slots, and an early return may drop the list half filled because its
  // deallocator skips them.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < r->size(); ++i) {
    PyObject* b = bytes_of((*r)[i]);
    if (!b) return nullptr;
    // Takes over the reference to b, so b must not be released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b);
  }
  return list.release();
}

// One dict per axis, keyed minimum, default, maximum and name in that order.
PyObject* axes_result(quarne::Result<std::vector<quarne::font::VariationAxis>> r) {
  if (!r) return raise_error(std::move(r.error()));
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < r->size(); ++i) {
    const auto& axis = (*r)[i];
    Ref name = Ref::steal(bytes_of(axis.name));
    if (!name) return nullptr;
    // The i code needs the three axis values to be plain ints. The O code adds a reference to
    // name, so its Ref still drops the original one.
    PyObject* d = Py_BuildValue("{sisisisO}", "minimum", axis.minimum, "default", axis.default_value, "maximum",
                                axis.maximum, "name", name.get());
    if (!d) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
  }
  return list.release();
}

PyObject* void_result(const quarne::Result<void>& r) {
  if (!r) return raise_error(r.error());
  Py_RETURN_NONE;
}

PyObject* has_variations(PyObject* self, PyObject*) {
  return font_read(self, [](ScalableFont& f) { return PyBool_FromLong(imagingfont::has_variations(f)); });
}

// Differs from getvarnames only in the core routine called; the result has the same form.
PyObject* get_variation_names(PyObject* self, PyObject*) {
  return font_read(self, [](ScalableFont& f) { return names_result(imagingfont::get_variation_names(f)); });
}

PyObject* getvarnames(PyObject* self, PyObject*) {
  return font_read(self, [](ScalableFont& f) { return names_result(imagingfont::getvarnames(f)); });
}

PyObject* get_variation_axes(PyObject* self, PyObject*) {
  return font_read(self, [](ScalableFont& f) { return axes_result(imagingfont::get_variation_axes(f)); });
}

PyObject* getvaraxes(PyObject* self, PyObject*) {
  return font_read(self, [](ScalableFont& f) { return axes_result(imagingfont::getvaraxes(f)); });
}

// Held exclusively because it changes the font in place; the call is refused when the exclusive
// hold cannot be had.
PyObject* set_variation_by_name(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> names = {"name"};
  static constexpr Params p = {"set_variation_by_name", names, 1};
  return font_method<true, 1>(self, args, kwargs, p, [&](ScalableFont& f, auto& a) -> PyObject* {
    std::string name;
    // bytes are used as given, while a str is turned into UTF-8 first, so b"Bold" and "Bold" ask
    // for the same name.
    if (PyBytes_Check(a[0])) {
      name.assign(PyBytes_AS_STRING(a[0]), static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
    } else if (PyUnicode_Check(a[0])) {
      if (!utf8_from_str(a[0], &name)) return nullptr;
    } else {
      // The host's own words for a name it cannot encode; the note says
      // which argument it was.
      PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'encode'", type_name(a[0]).c_str());
      arg_failed("name");
      return nullptr;
    }
    return void_result(imagingfont::set_variation_by_name(f, name));
  });
}

// Selects by index where set_variation_by_name selects by name. The index is signed and its range
// is not checked here.
PyObject* setvarname(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> names = {"instance_index"};
  static constexpr Params p = {"setvarname", names, 1};
  return font_method<true, 1>(self, args, kwargs, p, [&](ScalableFont& f, auto& a) -> PyObject* {
    std::int64_t n = 0;
    if (!int64_arg(a[0], p, "instance_index", &n)) return nullptr;
    return void_result(imagingfont::setvarname(f, n));
  });
}

// Both axis setters end here, so they differ in what input they accept and not in how values are
// applied. Doubles can lose precision in the narrowing to float.
PyObject* set_axes(ScalableFont& f, const std::vector<double>& values) {
  std::vector<float> narrowed(values.begin(), values.end());
  return void_result(imagingfont::set_variation_by_axes(f, narrowed));
}

PyObject* set_variation_by_axes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> names = {"axes"};
  static constexpr Params p = {"set_variation_by_axes", names, 1};
  return font_method<true, 1>(self, args, kwargs, p, [&](ScalableFont& f, auto& a) -> PyObject* {
    // A list of numbers only; any other form, and the item's own error, is one refusal.
    std::vector<double> values;
    // A tuple is refused even when it holds numbers; PyList_GET_SIZE is read only after this test
    // has passed.
    bool ok = PyList_Check(a[0]);
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(a[0]); ++i) {
      const double v = PyFloat_AsDouble(PyList_GET_ITEM(a[0], i));
      ok = !(v == -1.0 && PyErr_Occurred());
      if (ok) values.push_back(v);
    }
    if (!ok) {
      // An error that is not an ordinary one is left in place and passed on rather than hidden
      // behind the TypeError.
      if (!drop_ordinary_error()) return nullptr;
      return fail_with(PyExc_TypeError, "argument must be a list");
    }
    return set_axes(f, values);
  });
}

PyObject* setvaraxes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> names = {"axes"};
  static constexpr Params p = {"setvaraxes", names, 1};
  return font_method<true, 1>(self, args, kwargs, p, [&](ScalableFont& f, auto& a) -> PyObject* {
    std::vector<double> values;
    // Keeps the error of arg_doubles, where set_variation_by_axes replaces errors with one
    // message. The comma drops the false of arg_failed and returns null.
    if (!arg_doubles(a[0], p, "axes", &values)) return arg_failed("axes"), nullptr;
    return set_axes(f, values);
  });
}

// ---- type -------------------------------------------------------------------------------

void tp_dealloc(PyObject* self) {
  // Core fonts may be released on any thread.
  as_font(self)->font.~optional<ScalableFont>();
  // Run by hand because the members were made by placement new; free_heap_object comes last, since
  // it gives the memory back.
  as_font(self)->holds.~Holds();
  free_heap_object(self);
}

constexpr int KW = METH_VARARGS | METH_KEYWORDS;

// The text before the -- line is where Python finds the signature for help and inspect. Defaults
// written there are descriptions; the real ones are set in the functions, so change both together.
// The null row ends the table.
PyMethodDef METHODS[] = {
    {"truetype", cfunc<truetype>(), KW | METH_STATIC,
     "truetype(fp, size, index=0, encoding=\"\", layout_engine=None)\n--\n\n"},
    {"load_default", cfunc<load_default>(), KW | METH_STATIC, "load_default(size=None)\n--\n\n"},
    {"font_variant", cfunc<font_variant>(), KW, "font_variant($self, size=None)\n--\n\n"},
    {"font_variant_with_options", cfunc<font_variant_with_options>(), KW,
     "font_variant_with_options($self, font_bytes=None, size=None, index=None, encoding=None, "
     "layout_engine=None)\n--\n\n"},
    {"get_name", cfunc<get_name>(), METH_NOARGS, "get_name($self)\n--\n\n"},
    {"get_size", cfunc<get_size>(), METH_NOARGS, "get_size($self)\n--\n\n"},
    {"_source_bytes", cfunc<source_bytes>(), METH_NOARGS, "_source_bytes($self)\n--\n\n"},
    {"getbbox_with_options", cfunc<getbbox_with_options>(), KW,
     "getbbox_with_options($self, text, mode=None, direction=None, features=None, language=None, "
     "stroke_width=0.0, anchor=None)\n--\n\n"},
    {"getlength", cfunc<getlength>(), KW, "getlength($self, text)\n--\n\n"},
    {"getlength_with_options", cfunc<getlength_with_options>(), KW,
     "getlength_with_options($self, text, mode=None, direction=None, features=None, language=None)\n--\n\n"},
    {"getsize", cfunc<getsize>(), KW, "getsize($self, text)\n--\n\n"},
    {"getmask2_image_with_options", cfunc<getmask2_image_with_options>(), KW,
     "getmask2_image_with_options($self, text, mode=None, direction=None, features=None, language=None, "
     "stroke_width=0.0, anchor=None, ink=None, start=None, stroke_filled=False, has_args=False, "
     "has_kwargs=False)\n--\n\n"},
    {"render_with_options", cfunc<render_with_options>(), KW,
     "render_with_options($self, text, mode=None, direction=None, features=None, language=None, "
     "stroke_width=0.0, stroke_filled=False, anchor=None, ink=None, start=None)\n--\n\n"},
    {"getmask_alpha_with_options", cfunc<getmask_alpha_with_options>(), KW,
     "getmask_alpha_with_options($self, text, mode=None, direction=None, features=None, language=None, "
     "stroke_width=0.0, anchor=None, ink=None, start=None)\n--\n\n"},
    {"get_transposed_mask_image", cfunc<get_transposed_mask_image>(), KW,
     "get_transposed_mask_image($self, text, orientation)\n--\n\n"},
    {"getmetrics", cfunc<getmetrics>(), METH_NOARGS, "getmetrics($self)\n--\n\n"},
    {"has_variations", cfunc<has_variations>(), METH_NOARGS, "has_variations($self)\n--\n\n"},
    {"get_variation_axes", cfunc<get_variation_axes>(), METH_NOARGS, "get_variation_axes($self)\n--\n\n"},
    {"get_variation_names", cfunc<get_variation_names>(), METH_NOARGS, "get_variation_names($self)\n--\n\n"},
    {"getvarnames", cfunc<getvarnames>(), METH_NOARGS, "getvarnames($self)\n--\n\n"},
    {"getvaraxes", cfunc<getvaraxes>(), METH_NOARGS, "getvaraxes($self)\n--\n\n"},
    {"set_variation_by_name", cfunc<set_variation_by_name>(), KW, "set_variation_by_name($self, name)\n--\n\n"},
    {"setvarname", cfunc<setvarname>(), KW, "setvarname($self, instance_index)\n--\n\n"},
    {"set_variation_by_axes", cfunc<set_variation_by_axes>(), KW, "set_variation_by_axes($self, axes)\n--\n\n"},
    {"setvaraxes", cfunc<setvaraxes>(), KW, "setvaraxes($self, axes)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the missing setter, so the attributes are read-only from Python.
PyGetSetDef GETSET[] = {
    {"family", entry<get_family>, nullptr, nullptr, nullptr},
    {"style", entry<get_style>, nullptr, nullptr, nullptr},
    {"ascent", entry<get_ascent>, nullptr, nullptr, nullptr},
    {"descent", entry<get_descent>, nullptr, nullptr, nullptr},
    {"height", entry<get_height>, nullptr, nullptr, nullptr},
    {"x_ppem", entry<get_x_ppem>, nullptr, nullptr, nullptr},
    {"y_ppem", entry<get_y_ppem>, nullptr, nullptr, nullptr},
    {"glyphs", entry<get_glyphs>, nullptr, nullptr, nullptr},
    {"font_format", entry<get_font_format>, nullptr, nullptr, nullptr},
    {"is_scalable", entry<get_is_scalable>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

HandleTypeCell g_type("_core_parallel.ImageFont", sizeof(PyFont), tp_dealloc, METHODS, GETSET);

PyObject* new_font(ScalableFont font) {
  PyObject* type = g_type.get();
  if (!type) return nullptr;
  // tp_alloc returns zeroed memory in which none of the C++ members exists yet.
  PyObject* self = reinterpret_cast<PyTypeObject*>(type)->tp_alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (!self) return nullptr;
  new (&as_font(self)->font) std::optional<ScalableFont>(std::move(font));
  new (&as_font(self)->holds) Holds();
  new (&as_font(self)->owner) OwnerThread();
  return self;
}

}  // namespace

PyObject* image_font_type(PyObject* module) { return g_type.get(module); }

// Must be true before borrow_image_font is called, as that function casts without checking.
bool is_image_font(PyObject* o) { return g_type.instance(o); }

// bytes are copied as they are and stay marked as bytes; everything else goes through str(), so an
// arbitrary object is measured by its printed form.
bool imagefont_text_input_from_python(PyObject* obj, ImageFontTextInput* out) {
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    out->value = std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(obj));
    return true;
  }
  std::string text;
  if (!text_of(obj, &text)) return false;
  out->value = std::move(text);
  return true;
}

// Walks the names of p from first on and converts the matching slot, so each method chooses its
// options by its name list alone. Names not known here go to other, when there is one, and are
// skipped otherwise.
bool imagefont_options_from_python(std::span<PyObject* const> a, const Params& p, std::size_t first,
                                   const std::function<bool(std::size_t)>& other, ImageFontTextOptions* o) {
  // Kept aside and read last: features_arg and start_arg mark bad values instead of failing, and
  // both accept the null that remains when p lacks the name.
  PyObject* features = nullptr;
  PyObject* start = nullptr;
  for (std::size_t i = first; i < p.names.size(); ++i) {
    const std::string_view name = p.names[i];
    PyObject* v = a[i];
    bool ok = true;
    if (name == "features") {
      features = v;
    } else if (name == "start") {
      start = v;
    } else if (name == "mode") {
      ok = optional_str_arg(v, p, "mode", &o->mode);
    } else if (name == "direction") {
      ok = optional_str_arg(v, p, "direction", &o->direction);
    } else if (name == "language") {
      ok = optional_str_arg(v, p, "language", &o->language);
    } else if (name == "anchor") {
      ok = optional_str_arg(v, p, "anchor", &o->anchor);
    } else if (name == "stroke_width") {
      double w = 0.0;
      // Omitted gives 0.0. None is not treated as omitted here and goes to draw_arg_double.
      ok = !v || draw_arg_double(v, p, "stroke_width", &w);
      o->stroke_width = static_cast<float>(w);
    } else if (name == "ink") {
      std::int64_t ink = 0;
      // None counts as omitted, and o->ink is then left unset rather than set to 0.
      ok = absent(v) || int64_arg(v, p, "ink", &ink);
      if (ok && !absent(v)) o->ink = ink;
    } else if (name == "stroke_filled") {
      ok = !v || bool_arg(v, p, "stroke_filled", &o->stroke_filled);
    } else if (name == "embedded_color") {
      ok = !v || bool_arg(v, p, "embedded_color", &o->embedded_color);
    } else if (name == "has_args" || name == "has_kwargs") {
      // Carried for the caller's bookkeeping; no result depends on them.
      bool unused = false;
      ok = !v || bool_arg(v, p, p.names[i], &unused);
    } else if (other) {
      // other receives the index into a, not the name, and must set an exception before returning
      // false.
      ok = other(i);
    }
    if (!ok) return false;
  }
  features_arg(features, o);
  start_arg(start, o);
  return true;
}

// Loads face index 0 of the built-in font, copied into a buffer of its own on every call.
quarne::Result<ScalableFont> default_image_font(float size) {
  const auto bytes = quarne::font::default_font_bytes();
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  return quarne::font::load_truetype_with_index(std::move(shared), 0, std::nullopt, std::nullopt, nullptr, size);
}

// The pointer is good for as long as *hold is engaged and o is alive. The thread check comes
// before the hold, so a refusal there leaves *hold untouched.
ScalableFont* borrow_image_font(PyObject* o, std::optional<SharedHold>* hold) {
  if (!on_owner_thread(o)) return nullptr;
  hold->emplace(as_font(o)->holds);
  // *hold stays engaged after this failure, so callers must go by the returned pointer and not by
  // has_value().
  if (!(*hold)->ok()) return nullptr;
  return &*as_font(o)->font;
}

}  // namespace quarne_py
