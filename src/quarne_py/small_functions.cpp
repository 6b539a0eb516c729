// Small module functions that need no image: transpose names, byte lists,
// EXIF fields, scanline alignment, kernel sizes and histogram statistics.
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"
#include "quarne/image/pixel_stats.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/function_args.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/result_converters.h"

namespace quarne_py {

namespace {

// A null pointer is acceptable only with n of 0, which gives empty bytes; with a larger n CPython
// would return uninitialised contents.
PyObject* bytes_of(const std::uint8_t* data, std::size_t n) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(n));
}

constexpr std::array<const char*, 1> VALUE_NAMES = {"value"};
constexpr Params TRANSPOSE_PARAMS = noted({"transpose_from_int", VALUE_NAMES, 1});

// Maps an integer to a transpose name: 3 gives "ROTATE_180", while a value outside 0 to 6, such as
// 7 or -1, falls back to "FLIP_LEFT_RIGHT".
PyObject* transpose_from_int(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr const char* NAMES[] = {"FLIP_LEFT_RIGHT", "FLIP_TOP_BOTTOM", "ROTATE_90",
                                          "ROTATE_180",      "ROTATE_270",      "TRANSPOSE",
                                          "TRANSVERSE"};
  PyObject* a[1];
  if (!match_args(args, kwargs, TRANSPOSE_PARAMS, a)) return nullptr;
  std::int64_t v = 0;
  const int r = integer_from_python(a[0], &v);
  // A result of 0 covers two cases: an object that is no integer at all, answered here with a type
  // error, and an integer too large for 64 bits, answered below with OverflowError.
  if (r == 0 && !PyLong_Check(a[0]) && !PyIndex_Check(a[0])) {
    return int_type_error(TRANSPOSE_PARAMS, "value", a[0]), nullptr;
  }
  if (r <= 0) {
    if (r == 0) {
      PyErr_SetString(PyExc_OverflowError, "transpose_from_int() argument 'value': integer out of "
                                           "range for a signed 64-bit value");
    }
    return arg_refused(TRANSPOSE_PARAMS, "value"), nullptr;
  }
  // The range test comes before the indexing, so negative and large values never reach the array.
  return PyUnicode_FromString(NAMES[v >= 1 && v <= 6 ? v : 0]);
}

constexpr std::array<const char*, 1> VALUES_NAMES = {"values"};
constexpr Params TO_BYTES_PARAMS = noted({"imaging_core_to_bytes", VALUES_NAMES, 1});

// Tries the argument as integers first and packs them one byte each, so [0, 255] gives two bytes
// and 256 raises ValueError. The later attempt as floats never yields a result; it only picks the
// wording of the TypeError.
PyObject* imaging_core_to_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!match_args(args, kwargs, TO_BYTES_PARAMS, a)) return nullptr;
  std::vector<std::int64_t> ints;
  const int r = int64_sequence_from_python(a[0], &ints);
  // An error that drop_ordinary_error declines to drop goes to the caller unchanged; otherwise the
  // float attempt starts with no error pending.
  if (r < 0 && !drop_ordinary_error()) return nullptr;
  if (r > 0) {
    std::vector<std::uint8_t> out;
    out.reserve(ints.size());
    for (std::int64_t v : ints) {
      if (v < 0 || v > 255) return fail_with(PyExc_ValueError, "bytes must be in range(0, 256)");
      out.push_back(static_cast<std::uint8_t>(v));
    }
    return bytes_of(out.data(), out.size());
  }
  std::vector<double> floats;
  const int f = double_sequence_from_python(a[0], &floats);
  if (f < 0 && !drop_ordinary_error()) return nullptr;
  return fail_with(PyExc_TypeError, f > 0 ? "'float' object cannot be interpreted as an integer"
                                          : "'tuple' object cannot be interpreted as an integer");
}

constexpr std::array<const char*, 2> EXIF_NAMES = {"raw", "loaded_exif"};
constexpr Params EXIF_PARAMS = noted({"exif_compat_fields", EXIF_NAMES, 2});

// Takes over the reference to value, also on failure. A null value counts as a failure whose
// Python error is already set, so calls that create objects can be passed in directly.
bool put(PyObject* d, const char* key, PyObject* value) {
  Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

// Builds a dict of EXIF state from the raw block. None and empty bytes both leave raw empty and
// give just two keys, whatever loaded_exif says.
PyObject* exif_compat_fields(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  std::vector<std::uint8_t> raw;
  bool loaded = false;
  if (!match_args(args, kwargs, EXIF_PARAMS, a) ||
      (a[0] != Py_None && !arg_bytes(a[0], EXIF_PARAMS, "raw", &raw)) ||
      !arg_bool(a[1], EXIF_PARAMS, "loaded_exif", &loaded)) {
    return nullptr;
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (raw.empty()) {
    if (!put(d.get(), "_loaded_exif", Py_NewRef(Py_None)) || !put(d.get(), "_loaded", Py_NewRef(Py_True)))
      return nullptr;
    return d.release();
  }
  std::size_t skip = 0;
  // The optional six-byte "Exif" prefix is skipped so that the offsets below count from the TIFF
  // header. "_loaded_exif" still keeps the whole block, prefix included.
  if (raw.size() >= 6 && std::memcmp(raw.data(), "Exif\0\0", 6) == 0) skip = 6;
  const std::uint8_t* tiff = raw.data() + skip;
  const std::size_t n = raw.size() - skip;
  const char* endian = nullptr;
  // The number 42 in bytes 2 and 3, in either byte order, marks a TIFF header; without it the
  // "endian" key is left out. For example 49 49 2A 00 gives "<" and 4D 4D 00 2A gives ">". The
  // length test guards these reads.
  if (n >= 4 && ((tiff[2] == 0x2A && tiff[3] == 0) || (tiff[2] == 0 && tiff[3] == 0x2A)))
    endian = tiff[0] == 0x49 && tiff[1] == 0x49 ? "<" : ">";
  // The chain stops at the first failure, and each value is created only when its turn comes, so
  // no later object is left without an owner. "head" holds at most eight bytes, fewer when the
  // block is shorter.
  if (!put(d.get(), "_loaded_exif", loaded ? bytes_of(raw.data(), raw.size()) : Py_NewRef(Py_None)) ||
      !put(d.get(), "_loaded", Py_NewRef(Py_True)) || !put(d.get(), "fp", Py_NewRef(Py_None)) ||
      !put(d.get(), "head", bytes_of(tiff, std::min<std::size_t>(n, 8))) ||
      (endian && !put(d.get(), "endian", PyUnicode_FromString(endian))) ||
      (loaded && !put(d.get(), "bigtiff", Py_NewRef(Py_False)))) {
    return nullptr;
  }
  return d.release();
}

constexpr std::array<const char*, 3> ALIGN_NAMES = {"data", "width", "bits_per_pixel"};
// The last number is how many arguments are required: bits_per_pixel may be omitted, its slot is
// then null and bpp keeps 8.
constexpr Params ALIGN_PARAMS = noted({"align_row_to_32", ALIGN_NAMES, 2});

// Pads each row with zeros to a multiple of four bytes. With width 5 and 24 bits per pixel a row
// has 15 bytes and becomes 16, so 30 bytes of data give 32.
PyObject* align_row_to_32(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint8_t bpp = 8;
  if (!match_args(args, kwargs, ALIGN_PARAMS, a) || !arg_bytes(a[0], ALIGN_PARAMS, "data", &data) ||
      !image_io::arg_u32(a[1], ALIGN_PARAMS, "width", &width) ||
      (a[2] && !arg_u8(a[2], ALIGN_PARAMS, "bits_per_pixel", &bpp))) {
    return nullptr;
  }
  // Rounds the bits up to whole bytes: 10 pixels of 1 bit need 2 bytes. Widening to 64 bits first
  // keeps the product from wrapping.
  const std::uint64_t row = (std::uint64_t{width} * bpp + 7) / 8;
  // A zero width or depth makes row 0 and must leave here, before the division by row. Data whose
  // rows are already aligned is returned as it came, with no length check.
  if (row == 0 || row % 4 == 0) return bytes_of(data.data(), data.size());
  if (data.empty()) return bytes_of(nullptr, 0);
  if (data.size() < row) return fail_with(PyExc_ValueError, "align_row_to_32: data shorter than one row");
  // Only whole rows are counted, so leftover bytes after the last one are not copied.
  const std::uint64_t rows = data.size() / row;
  const std::uint64_t padded = (row + 3) / 4 * 4;
  // rows · padded < 2 · data.size(): no overflow.
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows * padded)));
  if (!out) return nullptr;
  // Writing into a bytes object is allowed only while it is new and nobody else holds it, so it is
  // filled completely before release. Clearing it first supplies the padding, because the copies
  // write just row bytes out of each padded stride.
  auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get()));
  std::memset(dst, 0, rows * padded);
  for (std::uint64_t i = 0; i < rows; ++i) std::memcpy(dst + i * padded, data.data() + i * row, row);
  return out.release();
}

constexpr std::array<const char*, 2> KERNEL_NAMES = {"kernel", "size"};
constexpr Params KERNEL_PARAMS = noted({"kernel_validate_coefficients", KERNEL_NAMES, 2});

// Checks that the kernel has exactly w times h coefficients, nine for a 3 by 3 size, and returns
// None. With a kernel of None the count is not checked, but size must still be valid.
PyObject* kernel_validate_coefficients(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  std::vector<double> kernel;
  std::uint32_t w = 0, h = 0;
  if (!match_args(args, kwargs, KERNEL_PARAMS, a) ||
      (a[0] != Py_None && !arg_doubles(a[0], KERNEL_PARAMS, "kernel", &kernel)) ||
      !image_io::arg_size(a[1], KERNEL_PARAMS, &w, &h)) {
    return nullptr;
  }
  // The product is taken in 64 bits, where two 32-bit factors cannot overflow.
  if (a[0] != Py_None && kernel.size() != std::uint64_t{w} * h)
    return fail_with(PyExc_ValueError, "not enough coefficients in kernel");
  Py_RETURN_NONE;
}

constexpr std::array<const char*, 1> DATA_NAMES = {"data"};
constexpr Params STAT_PARAMS = noted({"stat_from_histogram", DATA_NAMES, 1});

PyObject* stat_from_histogram(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::vector<double> data;
  if (!match_args(args, kwargs, STAT_PARAMS, a) || !arg_doubles(a[0], STAT_PARAMS, "data", &data))
    return nullptr;
  // The converter takes the interpreter lock again although this thread holds it;
  // PyGILState_Ensure allows such nesting.
  return stat_result_to_python(quarne::image::stat_from_histogram(data));
}

}  // namespace

// CPython reads the text before the "--" line as the function's signature, so it must be kept in
// step with the names array and required count above.
QUARNE_KW_FUNCTION(TRANSPOSE_FROM_INT_DEF, transpose_from_int, "transpose_from_int(value)\n--\n\n");
QUARNE_KW_FUNCTION(IMAGING_CORE_TO_BYTES_DEF, imaging_core_to_bytes, "imaging_core_to_bytes(values)\n--\n\n");
QUARNE_KW_FUNCTION(EXIF_COMPAT_FIELDS_DEF, exif_compat_fields, "exif_compat_fields(raw, loaded_exif)\n--\n\n");
// The default of 8 shown here repeats the initial value of bpp in align_row_to_32; change both
// together.
QUARNE_KW_FUNCTION(ALIGN_ROW_TO_32_DEF, align_row_to_32,
          "align_row_to_32(data, width, bits_per_pixel=8)\n--\n\n"
          "Align each scanline to a 4-byte boundary (Qt/BMP compatibility).");
QUARNE_KW_FUNCTION(KERNEL_VALIDATE_COEFFICIENTS_DEF, kernel_validate_coefficients,
          "kernel_validate_coefficients(kernel, size)\n--\n\n");
QUARNE_KW_FUNCTION(STAT_FROM_HISTOGRAM_DEF, stat_from_histogram,
          "stat_from_histogram(data)\n--\n\n"
          "Compute Quarne ImageStat values from a precomputed histogram.");

}  // namespace quarne_py
