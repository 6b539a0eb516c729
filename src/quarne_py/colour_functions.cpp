// Module functions for colour strings and palettes: parse a colour, give its
// value in a mode, find or add a colour in a palette, render a palette as
// text. They compute at once and keep the interpreter lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "common/format.h"
#include "quarne/color/color_string.h"
#include "quarne/color/color_value.h"
#include "quarne/error.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/function_args.h"
#include "quarne_py/image_io_args.h"

namespace quarne_py {

namespace {

namespace color = quarne::color;
using image_io::arg_str;

// Reads colour strings and palette bytes from Python, passes them to the colour library and turns
// its answers into integers, tuples, text or a file. Library failures become Python exceptions at
// this boundary. Palette arguments are read into local vectors, so a changed palette reaches the
// caller only where a function returns it. Saving renders the full text first and then hands it to
// write_whole_file, which reports an errno value instead of raising.
PyObject* int_tuple(const std::int32_t* v, std::size_t n) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* x = PyLong_FromLong(v[i]);
    if (!x) return nullptr;
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), x);
  }
  return t.release();
}

// rgba(...) strings and #-colours of 4 or 8 hexadecimal digits keep their alpha.
bool keeps_alpha(std::string_view text) {
  // Decides only how many components getrgb returns, and runs after the text has parsed, so it
  // does not judge whether the colour is valid.
  std::string lower(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes outside ASCII may have.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("rgba(")) return true;
  if (!lower.starts_with("#")) return false;
  std::size_t digits = 0;
  // For example, "#f008" has 4 digits and keeps its alpha, while "#ff0000" has 6 and does not.
  for (char c : std::string_view(lower).substr(1)) digits += std::isxdigit(static_cast<unsigned char>(c)) ? 1 : 0;
  return digits == 4 || digits == 8;
}

constexpr std::array<const char*, 1> GETRGB_NAMES = {"color"};
constexpr Params GETRGB_PARAMS = noted({"getrgb", GETRGB_NAMES, 1});

PyObject* getrgb(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::string text;
  if (!match_args(args, kwargs, GETRGB_PARAMS, a) || !arg_str(a[0], GETRGB_PARAMS, "color", &text))
    return nullptr;
  // Reported colours may carry white space around them; drawn ones may not.
  const std::string_view stripped = color::strip_white_space(text);
  // `stripped` is only a view into `text`, which must stay alive and unchanged until the last use
  // below.
  auto rgba = color::parse_color_str_unclamped(stripped);
  if (!rgba) return raise_error(std::move(rgba.error()));
  // The parsed colour has four components either way; "#ff000080" gives (255, 0, 0, 128) and
  // "#ff0000" gives (255, 0, 0).
  return int_tuple(rgba->data(), keeps_alpha(stripped) ? 4 : 3);
}

constexpr std::array<const char*, 2> GETCOLOR_NAMES = {"color", "mode"};
constexpr Params GETCOLOR_PARAMS = noted({"getcolor", GETCOLOR_NAMES, 2});

PyObject* getcolor(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  std::string text, mode;
  if (!match_args(args, kwargs, GETCOLOR_PARAMS, a) ||
      !arg_str(a[0], GETCOLOR_PARAMS, "color", &text) ||
      !arg_str(a[1], GETCOLOR_PARAMS, "mode", &mode)) {
    return nullptr;
  }
  auto rgba = color::parse_color_str_unclamped(color::strip_white_space(text));
  if (!rgba) return raise_error(std::move(rgba.error()));
  const auto& c = *rgba;
  auto value = color::getcolor(c[0], c[1], c[2], c[3], mode);
  if (!value) return raise_error(std::move(value.error()));
  // A mode whose value has a single component returns a plain int, not a one-item tuple.
  if (value->shape == color::ColorValue::Shape::Single) return PyLong_FromLong(value->v[0]);
  return int_tuple(value->v.data(), value->size());
}

// Shared ending for lookups that return just an index; the library's message becomes a ValueError.
PyObject* palette_index(const color::PaletteIndex& index) {
  if (!index) return fail_with(PyExc_ValueError, index.error().c_str());
  return PyLong_FromSize_t(*index);
}

constexpr std::array<const char*, 6> APPEND_NAMES = {"palette", "r", "g", "b", "a", "mode"};
constexpr Params APPEND_PARAMS = noted({"palette_getcolor_append", APPEND_NAMES, 6});

PyObject* palette_getcolor_append(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[6];
  std::vector<std::uint8_t> palette;
  std::array<std::uint8_t, 4> rgba{};
  std::string mode;
  if (!match_args(args, kwargs, APPEND_PARAMS, a) || !arg_bytes(a[0], APPEND_PARAMS, "palette", &palette))
    return nullptr;
  // Slot 0 is the palette, so component i sits in slot i + 1. The same shift picks its name, so an
  // error names the right argument.
  for (std::size_t i = 0; i < 4; ++i)
    if (!arg_u8(a[i + 1], APPEND_PARAMS, APPEND_NAMES[i + 1], &rgba[i])) return nullptr;
  if (!arg_str(a[5], APPEND_PARAMS, "mode", &mode)) return nullptr;
  // Only the index goes back to the caller.
  return palette_index(
      color::palette_getcolor_append(palette, rgba[0], rgba[1], rgba[2], rgba[3], mode));
}

constexpr std::array<const char*, 3> VALIDATE_NAMES = {"palette", "color", "mode"};
constexpr Params VALIDATE_PARAMS = noted({"palette_getcolor_validate", VALIDATE_NAMES, 3});

PyObject* palette_getcolor_validate(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  std::vector<std::uint8_t> palette;
  std::string mode;
  if (!match_args(args, kwargs, VALIDATE_PARAMS, a) ||
      !arg_bytes(a[0], VALIDATE_PARAMS, "palette", &palette) ||
      !arg_str(a[2], VALIDATE_PARAMS, "mode", &mode)) {
    return nullptr;
  }
  PyObject* c = a[1];
  // Taken up front for the error message below. An object whose repr raises therefore fails here
  // with its own exception, even if its values are valid.
  std::string repr;
  {
    Ref r = Ref::steal(PyObject_Repr(c));
    if (!r || !utf8_from_str(r.get(), &repr)) return nullptr;
  }
  std::vector<std::uint8_t> values;
  // Only tuples and lists count as colours; other objects, strings included, are refused as
  // unknown specifiers.
  bool ok = PyTuple_Check(c) || PyList_Check(c);
  if (ok) {
    std::vector<std::int64_t> ints;
    // Three outcomes: negative means an exception is already set, zero means the items do not form
    // an integer sequence, positive means success.
    const int r = int64_sequence_from_python(c, &ints);
    if (r < 0) return nullptr;
    ok = r > 0;
    // The range is tested on the 64-bit values before they are narrowed to bytes; otherwise 256
    // would silently become 0.
    for (std::int64_t v : ints) ok = ok && v >= 0 && v <= 255;
    if (ok) values.assign(ints.begin(), ints.end());
  }
  if (!ok) return fail_with(PyExc_ValueError, ("unknown color specifier: " + repr).c_str());

  const std::size_t n = values.size();
  color::PaletteIndex index;
  // Three components get an opaque alpha, so (10, 20, 30) is looked up as (10, 20, 30, 255).
  if (mode == "RGBA" && (n == 3 || n == 4)) {
    index = color::palette_getcolor_append(palette, values[0], values[1], values[2],
                                           n == 4 ? values[3] : 255, mode);
  } else if (mode == "RGB" && n == 3) {
    index = color::palette_getcolor_append(palette, values[0], values[1], values[2], 255, mode);
  } else {
    // Takes every other pairing of mode and length, such as four components in RGB mode or an
    // empty colour.
    index = color::palette_getcolor_validate_impl(palette, values, mode);
  }
  if (!index) return fail_with(PyExc_ValueError, index.error().c_str());
  // Built after the lookup, so the returned bytes include any colour that it added. The result is
  // the pair (palette bytes, index).
  return Py_BuildValue("(y#n)", reinterpret_cast<const char*>(palette.data()),
                       static_cast<Py_ssize_t>(palette.size()), static_cast<Py_ssize_t>(*index));
}

constexpr std::array<const char*, 2> TEXT_NAMES = {"palette", "mode"};
constexpr Params TEXT_PARAMS = noted({"palette_to_text", TEXT_NAMES, 2});

PyObject* palette_to_text(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  std::vector<std::uint8_t> palette;
  std::string mode;
  if (!match_args(args, kwargs, TEXT_PARAMS, a) || !arg_bytes(a[0], TEXT_PARAMS, "palette", &palette) ||
      !arg_str(a[1], TEXT_PARAMS, "mode", &mode)) {
    return nullptr;
  }
  return to_str(color::palette_to_text(palette, mode));
}

// Writes the whole text. A failed write never leaves part of the palette
// behind: a file this call created is removed again, an existing regular
// file is left empty.
int write_whole_file(const std::string& path, const std::string& text) {
  // Returns 0 on success, otherwise the errno value of the first failure.
  bool created = true;
  // O_EXCL makes the test for an existing file and its creation one atomic step, so `created` is
  // true only if this call made the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    // O_CREAT is left out on purpose here: if the file has vanished since the first attempt, the
    // call fails with ENOENT instead of creating a file that `created` would not account for.
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  std::size_t done = 0;
  int err = 0;
  // A single write may take only part of the text, so the loop goes on from where the last one
  // stopped.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal that arrives before any byte is written is no failure; the same write is tried
      // again.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err != 0 && !created) {
    struct stat st {};
    // Only regular files are emptied, as devices and pipes have no contents to cut. This must
    // happen while fd is still open.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::ftruncate(fd, 0);
  }
  // Some file systems report a failed write only on close, so its result counts too, but it never
  // hides an earlier error.
  if (::close(fd) != 0 && err == 0) err = errno;
  // Limited to files made by this call, so a file that was there before is never deleted.
  if (err != 0 && created) ::unlink(path.c_str());
  return err;
}

constexpr std::array<const char*, 3> SAVE_NAMES = {"palette", "mode", "fp"};
constexpr Params SAVE_PARAMS = noted({"palette_save_to_file", SAVE_NAMES, 3});

PyObject* palette_save_to_file(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  std::vector<std::uint8_t> palette;
  std::string mode, path;
  if (!match_args(args, kwargs, SAVE_PARAMS, a) || !arg_bytes(a[0], SAVE_PARAMS, "palette", &palette) ||
      !arg_str(a[1], SAVE_PARAMS, "mode", &mode) || !arg_str(a[2], SAVE_PARAMS, "fp", &path)) {
    return nullptr;
  }
  // The path is passed on as a C string, which would end at the first null byte and name a
  // different file.
  if (path.find('\0') != std::string::npos) return fail_with(PyExc_ValueError, "embedded null byte");
  // The text is complete before the file is opened, so an existing file is not truncated until
  // there is something to write.
  if (const int err = write_whole_file(path, color::palette_to_text(palette, mode))) {
    const auto os = quarne::OsIoError::from_errno(err);
    return fail_with(PyExc_OSError, ("Cannot write palette file: " + os.text).c_str());
  }
  Py_RETURN_NONE;
}

}  // namespace

// The macro turns the function name into the Python name, so the name at the start of each
// docstring has to be kept in step by hand.
QUARNE_KW_FUNCTION(GETRGB_DEF, getrgb, "getrgb(color)\n--\n\n");
QUARNE_KW_FUNCTION(GETCOLOR_DEF, getcolor, "getcolor(color, mode)\n--\n\n");
QUARNE_KW_FUNCTION(PALETTE_GETCOLOR_APPEND_DEF, palette_getcolor_append,
          "palette_getcolor_append(palette, r, g, b, a, mode)\n--\n\n"
          "ZUD-compatible getcolor: search palette for (r,g,b[,a]), append if new. Returns index.");
QUARNE_KW_FUNCTION(PALETTE_GETCOLOR_VALIDATE_DEF, palette_getcolor_validate,
          "palette_getcolor_validate(palette, color, mode)\n--\n\n"
          "Validate a color for palette mode, append it, and return the\n"
          "updated palette and the color index.\n"
          "Handles mode-specific logic: RGB mode rejects non-opaque RGBA,\n"
          "RGBA mode auto-fills missing alpha to 255.");
QUARNE_KW_FUNCTION(PALETTE_TO_TEXT_DEF, palette_to_text,
          "palette_to_text(palette, mode)\n--\n\n"
          "Format palette as ZUD-compatible text (header + 256-entry table).");
QUARNE_KW_FUNCTION(PALETTE_SAVE_TO_FILE_DEF, palette_save_to_file,
          "palette_save_to_file(palette, mode, fp)\n--\n\nSave palette data to a text file.");

}  // namespace quarne_py
