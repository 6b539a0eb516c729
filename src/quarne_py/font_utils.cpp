// Small answers for the font layer above the module: the layout engine in
// use, bounding boxes shown to callers, and text drawn through a transpose
// method.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/checked.h"
#include "common/format.h"
#include "quarne/ops/transpose.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/image_io_args.h"

namespace quarne_py {

namespace {

// The one name normalize_layout_engine answers with, whatever was requested.
constexpr const char* BASIC = "BASIC";
constexpr const char* NO_RAQM =
    "Raqm layout was requested, but Raqm is not available. Falling back to basic layout.";

// A quarter turn either way exchanges width and height. Other strings, unknown ones included,
// count as not swapping.
bool swaps_axes(const std::string& orientation) {
  return orientation == "ROTATE_90" || orientation == "ROTATE_270";
}

// A tuple of exactly four items, each read by `item`; anything else is a
// TypeError. Every failure is the argument error naming `name`.
template <class T, class Item>
bool four_tuple(PyObject* o, const Params& p, const char* name, const char* what,
                std::array<T, 4>* out, Item item) {
  // Tuple subclasses such as named tuples pass, but a list of four is refused. The message gives
  // the type name for a non-tuple and the length for a tuple, as in "a tuple of 3 items".
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 4) {
    PyErr_SetString(PyExc_TypeError,
                    common::format("{}() argument '{}' must be a tuple of 4 {}, not {}", p.fname,
                                   name, what,
                                   PyTuple_Check(o) ? common::format("a tuple of {} items",
                                                                     PyTuple_GET_SIZE(o))
                                                    : type_name(o))
                        .c_str());
    return arg_refused(p, name);
  }
  // Items are stored as they are read, so after a failure `out` may be partly filled and must not
  // be used. The item reader has to leave an error set when it returns false.
  for (Py_ssize_t i = 0; i < 4; ++i)
    if (!item(PyTuple_GET_ITEM(o, i), &(*out)[static_cast<std::size_t>(i)])) return arg_refused(p, name);
  return true;
}

// Reads through __index__, so integer-like objects are accepted and floats are refused rather than
// cut down to whole numbers.
bool i32_item(PyObject* o, std::int32_t* out) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  const long long v = PyLong_AsLongLong(index.get());
  // -1 is both a valid value and the failure marker, so the pending error decides. Integers too
  // big for 64 bits end here.
  if (v == -1 && PyErr_Occurred()) return false;
  // The range is tested on the wide value before it is narrowed: 2147483648 is one too many and
  // -2147483649 one too few.
  if (v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min()) {
    PyErr_SetString(PyExc_OverflowError, v > 0 ? "signed integer is greater than maximum"
                                               : "signed integer is less than minimum");
    return false;
  }
  *out = static_cast<std::int32_t>(v);
  return true;
}

bool double_item(PyObject* o, double* out) {
  *out = PyFloat_AsDouble(o);
  // -1.0 alone does not mean failure; a box may really contain it.
  return !(*out == -1.0 && PyErr_Occurred());
}

// None, or a str; anything else is the argument error naming `name`.
bool optional_orientation(PyObject* o, const Params& p, const char* name, std::optional<std::string>* out) {
  // None leaves the optional empty, which keeps "no orientation" apart from an empty string.
  if (o == Py_None) {
    out->reset();
    return true;
  }
  std::string text;
  if (!image_io::arg_str(o, p, name, &text)) return false;
  *out = std::move(text);
  return true;
}

constexpr std::array<const char*, 1> LAYOUT_NAMES = {"layout_engine"};
constexpr Params LAYOUT_PARAMS = noted({"imagefont_normalize_layout_engine", LAYOUT_NAMES, 1});

// The argument decides just whether a warning is given. The integer 1 stands for the Raqm request
// and warns; None, other integers and objects that are no integers get the basic name quietly.
// When the warning filter turns warnings into errors, the call fails with that error.
PyObject* normalize_layout_engine(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!match_args(args, kwargs, LAYOUT_PARAMS, a)) return nullptr;
  if (a[0] != Py_None) {
    std::int64_t v = 0;
    const int r = integer_from_python(a[0], &v);
    // An ordinary failure while reading the integer counts as no request. An error that
    // drop_ordinary_error will not drop stays set and ends the call.
    if (r < 0 && !drop_ordinary_error()) return nullptr;
    // Attributed to the caller's caller, the code that asked for the engine.
    if (r > 0 && v == 1 && PyErr_WarnEx(PyExc_UserWarning, NO_RAQM, 3) < 0) return nullptr;
  }
  return PyUnicode_FromString(BASIC);
}

constexpr std::array<const char*, 2> BBOX_NAMES = {"bbox", "orientation"};
constexpr Params BBOX_PARAMS = noted({"transposed_font_bbox", BBOX_NAMES, 2});

// Moves the box to the origin and keeps just its size. (10, 20, 110, 50) has width 100 and height
// 30, so it gives (0, 0, 100, 30), or (0, 0, 30, 100) for ROTATE_90.
PyObject* transposed_bbox(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!match_args(args, kwargs, BBOX_PARAMS, a)) return nullptr;
  std::array<std::int32_t, 4> box{};
  std::optional<std::string> orientation;
  if (!four_tuple(a[0], BBOX_PARAMS, "bbox", "integers", &box, i32_item) ||
      !optional_orientation(a[1], BBOX_PARAMS, "orientation", &orientation))
    return nullptr;
  // Wrapping differences, as 32-bit arithmetic gives them.
  const auto width = static_cast<std::int32_t>(static_cast<std::uint32_t>(box[2]) - static_cast<std::uint32_t>(box[0]));
  // Signed overflow is undefined in C++, hence the detour through unsigned: a bottom of 2147483647
  // and a top of -1 give -2147483648.
  const auto height = static_cast<std::int32_t>(static_cast<std::uint32_t>(box[3]) - static_cast<std::uint32_t>(box[1]));
  if (orientation && swaps_axes(*orientation)) return Py_BuildValue("(iiii)", 0, 0, height, width);
  return Py_BuildValue("(iiii)", 0, 0, width, height);
}

constexpr std::array<const char*, 1> NORM_BBOX_NAMES = {"bbox"};
constexpr Params NORM_BBOX_PARAMS = noted({"imagefont_normalize_bbox", NORM_BBOX_NAMES, 1});

// Whole numbers come out as int and the rest as float, item by item: (0.0, 1.5, 10.0, 20.25)
// becomes (0, 1.5, 10, 20.25).
PyObject* normalize_bbox(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!match_args(args, kwargs, NORM_BBOX_PARAMS, a)) return nullptr;
  std::array<double, 4> box{};
  if (!four_tuple(a[0], NORM_BBOX_PARAMS, "bbox", "numbers", &box, double_item)) return nullptr;
  Ref out = Ref::steal(PyTuple_New(4));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < 4; ++i) {
    // Negative zero passes the whole-number test too and comes out as the int 0.
    const double v = box[i];
    // NaN and the infinities fail this test and stay floats.
    PyObject* item = v - std::trunc(v) == 0.0 ? PyLong_FromLongLong(common::saturating_cast<std::int64_t>(v))
                                              : PyFloat_FromDouble(v);
    if (!item) return nullptr;
    // The tuple takes over the item's reference, so nothing is released here. If a later item
    // fails, dropping `out` frees the items already placed and skips the empty slots.
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
  }
  return out.release();
}

constexpr std::array<const char*, 1> ORIENTATION_NAMES = {"orientation"};
constexpr Params VALIDATE_PARAMS = noted({"validate_transposed_font_length", ORIENTATION_NAMES, 1});

// A pure check: it raises ValueError for a quarter turn and otherwise returns None, also when no
// orientation is given.
PyObject* validate_length(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!match_args(args, kwargs, VALIDATE_PARAMS, a)) return nullptr;
  std::optional<std::string> orientation;
  if (!optional_orientation(a[0], VALIDATE_PARAMS, "orientation", &orientation)) return nullptr;
  if (orientation && swaps_axes(*orientation))
    return fail_with(PyExc_ValueError, "text length is undefined for text rotated by 90 or 270 degrees");
  Py_RETURN_NONE;
}

constexpr Params ORIENTATION_PARAMS = noted({"transposed_font_orientation", ORIENTATION_NAMES, 1});

PyObject* orientation_name(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!match_args(args, kwargs, ORIENTATION_PARAMS, a)) return nullptr;
  // None is answered before the converter sees it.
  if (a[0] == Py_None) Py_RETURN_NONE;
  TransposeInput input;
  if (!transpose_input_from_python(a[0], &input)) return nullptr;
  auto name = quarne::ops::normalize_transpose_input(core_transpose_input(input));
  // Input that converts but has no normalized name also gives None, so the caller cannot tell it
  // from an absent orientation.
  if (!name) Py_RETURN_NONE;
  return to_str(*name);
}

}  // namespace

// CPython takes the docstring's first line, up to the "--" line, as the function's
// __text_signature__. It must keep this layout and start with the method's own name, or
// introspection loses the parameters.
PyMethodDef IMAGEFONT_NORMALIZE_LAYOUT_ENGINE_DEF = {
    "imagefont_normalize_layout_engine", cfunc<normalize_layout_engine>(), METH_VARARGS | METH_KEYWORDS,
    "imagefont_normalize_layout_engine(layout_engine)\n--\n\n"};
PyMethodDef TRANSPOSED_FONT_BBOX_DEF = {"transposed_font_bbox", cfunc<transposed_bbox>(),
                                        METH_VARARGS | METH_KEYWORDS,
                                        "transposed_font_bbox(bbox, orientation)\n--\n\n"};
PyMethodDef IMAGEFONT_NORMALIZE_BBOX_DEF = {"imagefont_normalize_bbox", cfunc<normalize_bbox>(),
                                            METH_VARARGS | METH_KEYWORDS,
                                            "imagefont_normalize_bbox(bbox)\n--\n\n"};
PyMethodDef VALIDATE_TRANSPOSED_FONT_LENGTH_DEF = {
    "validate_transposed_font_length", cfunc<validate_length>(), METH_VARARGS | METH_KEYWORDS,
    "validate_transposed_font_length(orientation)\n--\n\n"};
PyMethodDef TRANSPOSED_FONT_ORIENTATION_DEF = {
    "transposed_font_orientation", cfunc<orientation_name>(), METH_VARARGS | METH_KEYWORDS,
    "transposed_font_orientation(orientation)\n--\n\n"};

}  // namespace quarne_py
