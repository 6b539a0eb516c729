// ZudFont: a bitmap font of 256 glyphs copied out of one glyph sheet, made
// only by its static loaders and bound to the thread that made it.
#include <sys/stat.h>

#include <array>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "quarne/font/zudfont.h"
#include "quarne/font/zudfont_loader.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/draw_args.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"
#include "quarne_py/thread_bound.h"

namespace quarne_py {

namespace {

using quarne::ZudError;
using quarne::font::ZudFont;
using quarne::font::ZudFontTextInput;

constexpr const char* CLASS_NAME = "ZudFont";

struct PyZudFont {
  PyObject_HEAD
  std::optional<std::string> file;  // the glyph-sheet path; none for the built-in font
  std::optional<ZudFont> font;      // always set once the object is made
  Holds holds;
  OwnerThread owner;
};

PyZudFont* as_font(PyObject* o) { return reinterpret_cast<PyZudFont*>(o); }

PyObject* zud_font_type_object();

PyObject* make_font(ZudFont font, std::optional<std::string> file) {
  PyObject* type = zud_font_type_object();
  if (!type) return nullptr;
  PyObject* self = reinterpret_cast<PyTypeObject*>(type)->tp_alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (!self) return nullptr;
  PyZudFont* o = as_font(self);
  new (&o->file) std::optional<std::string>(std::move(file));
  new (&o->font) std::optional<ZudFont>(std::move(font));
  new (&o->holds) Holds();
  new (&o->owner) OwnerThread();
  return self;
}

void tp_dealloc(PyObject* self) {
  PyZudFont* o = as_font(self);
  o->file.~optional();
  o->font.~optional();
  free_heap_object(self);
}

// Thread check and shared hold around a call on the receiver's font.
template <class F>
PyObject* with_font(PyObject* self, F&& body) {
  PyZudFont* o = as_font(self);
  if (!o->owner.check(CLASS_NAME)) return nullptr;
  SharedHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  return body(*o);
}

// The text argument: a str is taken as text (Latin-1 later), anything else
// through the byte-vector conversion, whose error is raised unchanged. A str
// without a UTF-8 form raises the host's encoding error when `strict_str`,
// else falls to the byte-vector conversion like any other object.
bool text_input(PyObject* o, bool strict_str, ZudFontTextInput* out) {
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(o, &n)) {
      *out = ZudFontTextInput::text(std::string(s, static_cast<std::size_t>(n)));
      return true;
    }
    if (strict_str) return false;
    drop_ordinary_error();
  }
  std::vector<std::uint8_t> bytes;
  if (!image_io::byte_vector(o, &bytes)) return false;
  *out = ZudFontTextInput::bytes(std::move(bytes));
  return true;
}

constexpr std::array<const char*, 1> TEXT_NAMES = {"text"};

enum class Measure { Size, Box, Length };

template <Measure M>
PyObject* measure(PyObject* self, PyObject* args, PyObject* kwargs) {
  constexpr Params params = {M == Measure::Size ? "getsize" : M == Measure::Box ? "getbbox" : "getlength",
                             TEXT_NAMES, 1};
  PyObject* a[1];
  if (!match_args(args, kwargs, params, a)) return nullptr;
  return with_font(self, [&](const PyZudFont& o) -> PyObject* {
    ZudFontTextInput text;
    if (!text_input(a[0], M == Measure::Length, &text)) return nullptr;
    auto bytes = text.into_bytes();
    if (!bytes) return raise_error(std::move(bytes.error()));
    auto width = o.font->getlength(*bytes);
    if (!width) return raise_error(std::move(width.error()));
    const int h = o.font->height();
    if constexpr (M == Measure::Size) return Py_BuildValue("(ii)", *width, h);
    else if constexpr (M == Measure::Box) return Py_BuildValue("(iiii)", 0, 0, *width, h);
    else return PyLong_FromLong(*width);
  });
}

constexpr std::array<const char*, 2> GETMASK_NAMES = {"text", "mode"};
constexpr Params GETMASK_PARAMS = {"getmask", GETMASK_NAMES, 1};

PyObject* getmask(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!match_args(args, kwargs, GETMASK_PARAMS, a)) return nullptr;
  return with_font(self, [&](const PyZudFont& o) -> PyObject* {
    // The mode only has to be a str; every mode gives the same mask.
    std::string mode;
    if (a[1] && !image_io::arg_str(a[1], GETMASK_PARAMS, "mode", &mode)) {
      arg_failed("mode");
      return nullptr;
    }
    ZudFontTextInput text;
    if (!text_input(a[0], false, &text)) return nullptr;
    auto mask = o.font->getmask(text);
    if (!mask) return raise_error(std::move(mask.error()));
    return wrap_image(std::move(*mask));
  });
}

PyObject* get_file(PyObject* self, void*) {
  return with_font(self, [](const PyZudFont& o) -> PyObject* {
    if (!o.file) Py_RETURN_NONE;
    return to_str(*o.file);
  });
}

PyObject* get_info(PyObject* self, void*) {
  return with_font(self, [](const PyZudFont& o) -> PyObject* {
    const auto& lines = o.font->info();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(lines.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(lines[i].data()),
                                              static_cast<Py_ssize_t>(lines[i].size()));
      if (!b) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b);
    }
    return list.release();
  });
}

constexpr std::array<const char*, 1> FILENAME_NAMES = {"filename"};

bool filename_arg(PyObject* args, PyObject* kwargs, const Params& p, std::string* out) {
  PyObject* a[1];
  if (!match_args(args, kwargs, p, a)) return false;
  if (!image_io::arg_str(a[0], p, "filename", out)) return arg_failed("filename");
  return true;
}

PyObject* font_from_load(quarne::Result<quarne::font::ZudFontLoad> loaded) {
  if (!loaded) return raise_error(std::move(loaded.error()));
  return make_font(std::move(loaded->font), std::move(loaded->sheet_path));
}

PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
  constexpr Params params = {"load", FILENAME_NAMES, 1};
  std::string filename;
  if (!filename_arg(args, kwargs, params, &filename)) return nullptr;
  return font_from_load(quarne::font::load_zudfont_from_path(filename));
}

// Errors that mean "not here": the search goes on with the next entry.
bool search_goes_on(const ZudError& e) {
  using Kind = ZudError::Kind;
  switch (e.kind) {
    case Kind::IOError:
    case Kind::OsError:
    case Kind::UnidentifiedImageError:
    case Kind::ImageError:
    case Kind::Io:
      return true;
    default:
      return false;
  }
}

bool sys_path_entries(std::vector<std::string>* out) {
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return false;
  Ref path = Ref::steal(PyObject_GetAttrString(sys.get(), "path"));
  if (!path) return false;
  Ref list = Ref::steal(PySequence_List(path.get()));
  if (!list) return false;
  const Py_ssize_t n = PyList_GET_SIZE(list.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list.get(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_SetString(PyExc_TypeError,
                      common::format("sys.path entries must be str, not {}", type_name(item)).c_str());
      return false;
    }
    std::string entry;
    if (!utf8_from_str(item, &entry)) return false;
    out->push_back(std::move(entry));
  }
  return true;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

PyObject* load_path(PyObject*, PyObject* args, PyObject* kwargs) {
  constexpr Params params = {"load_path", FILENAME_NAMES, 1};
  std::string filename;
  if (!filename_arg(args, kwargs, params, &filename)) return nullptr;
  std::vector<std::string> entries;
  if (!sys_path_entries(&entries)) return nullptr;
  for (const std::string& entry : entries) {
    std::string candidate = filename;
    if (!filename.starts_with('/') && !entry.empty())
      candidate = entry + (entry.ends_with('/') ? "" : "/") + filename;
    auto loaded = quarne::font::load_zudfont_from_path(candidate);
    if (!loaded && search_goes_on(loaded.error())) continue;
    return font_from_load(std::move(loaded));
  }
  std::string message = common::format("cannot find font file \"{}\" in sys.path", filename);
  if (path_exists(filename))
    message += common::format(", did you mean ImageFont.load(\"{}\") instead?", filename);
  Ref text = Ref::steal(to_str(message));
  if (text) PyErr_SetObject(PyExc_OSError, text.get());
  return nullptr;
}

PyObject* load_default(PyObject*, PyObject*) {
  auto font = ZudFont::load_default();
  if (!font) return raise_error(std::move(font.error()));
  return make_font(std::move(*font), std::nullopt);
}

PyMethodDef METHODS[] = {
    {"load", cfunc<load>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "load(filename)\n--\n\n"},
    {"load_path", cfunc<load_path>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "load_path(filename)\n--\n\n"},
    {"load_default", cfunc<load_default>(), METH_NOARGS | METH_STATIC, "load_default()\n--\n\n"},
    {"getsize", cfunc<measure<Measure::Size>>(), METH_VARARGS | METH_KEYWORDS, "getsize($self, text)\n--\n\n"},
    {"getbbox", cfunc<measure<Measure::Box>>(), METH_VARARGS | METH_KEYWORDS, "getbbox($self, text)\n--\n\n"},
    {"getlength", cfunc<measure<Measure::Length>>(), METH_VARARGS | METH_KEYWORDS,
     "getlength($self, text)\n--\n\n"},
    {"getmask", cfunc<getmask>(), METH_VARARGS | METH_KEYWORDS, "getmask($self, text, mode=\"\")\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef GETSET[] = {
    {"file", entry<get_file>, nullptr, nullptr, nullptr},
    {"info", entry<get_info>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

HandleTypeCell g_type("_core_parallel.ZudFont", sizeof(PyZudFont), tp_dealloc, METHODS, GETSET);

PyObject* zud_font_type_object() { return g_type.get(); }

}  // namespace

// The class lists its loaders, then its properties, then its methods; the
// host adds methods before properties, so the methods move behind them.
PyObject* zud_font_type(PyObject* module) {
  PyObject* type = g_type.get(module);
  if (!type) return nullptr;
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
  for (const char* name : {"getsize", "getbbox", "getlength", "getmask"}) {
    Ref value = Ref::borrow(PyDict_GetItemString(dict, name));
    if (!value) continue;
    if (PyDict_DelItemString(dict, name) < 0 || PyDict_SetItemString(dict, name, value.get()) < 0)
      return nullptr;
  }
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  return type;
}

}  // namespace quarne_py
