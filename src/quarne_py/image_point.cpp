/*
 * Turns Python lookup tables and callables into plain C++ data and runs table operations on an
 * image with them. For point, the path depends on the image's mode, the requested mode and whether
 * the input is callable: it ends in a float table, a scale and offset, or a byte table. Python
 * objects are read and called while the interpreter lock is held, and the pixel work then runs
 * without it on the converted data. color3dlut converts its arguments before it takes hold of the
 * receiver.
 */
#include "quarne_py/image_point.h"

#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "quarne/image/image_mode.h"
#include "quarne/ops/color_lut.h"
#include "quarne/ops/point.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"
#include "quarne_py/lut_args.h"
#include "quarne_py/point_transform.h"

namespace quarne_py::image_point {

using quarne::Image;
using quarne::Result;
namespace fns = quarne::ops::module_fns;

namespace {

// In these modes point_on reduces a callable to a scale and offset, and refuses a sequence.
bool is_scalar_mode(quarne::Mode m) {
  return quarne::mode_i16(m) || quarne::mode_in(m, {quarne::Mode::I, quarne::Mode::F});
}

// "Type: text" of the pending exception, which is cleared.
std::string exception_text() {
  std::string text;
  Ref t = take_error(&text);
  std::string name = "Exception";
  if (t && PyType_Check(t.get())) {
    Ref q = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get())));
    const char* s = q ? PyUnicode_AsUTF8(q.get()) : nullptr;
    // The text belongs to q, so it is copied while q is alive; if the lookup failed, the name
    // stays "Exception".
    if (s) name = s;
  }
  drop_ordinary_error();
  return name + ": " + text;
}

// 256 entries from calling fn with 0..255 and rounding each result.
bool byte_table_from_callable(PyObject* fn, std::vector<std::uint8_t>* table) {
  table->resize(256);
  for (int i = 0; i < 256; ++i) {
    Ref arg = Ref::steal(PyLong_FromLong(i));
    if (!arg) return false;
    Ref r = Ref::steal(PyObject_CallOneArg(fn, arg.get()));
    // When the call fails, r is empty and so is rounded, so a failing fn and a failing __round__
    // share the branch below.
    Ref rounded = r ? Ref::steal(PyObject_CallMethod(r.get(), "__round__", nullptr)) : Ref();
    if (!rounded) {
      const std::string text = exception_text();
      PyErr_SetString(PyExc_ValueError, ("LUT function failed: " + text).c_str());
      return false;
    }
    int overflow = 0;
    const long long v = PyLong_Check(rounded.get()) ? PyLong_AsLongLongAndOverflow(rounded.get(), &overflow) : 0;
    // An integer within 32 bits is clamped, so 300 is stored as 255 and -5 as 0, while 2147483648
    // is refused. __round__ may return a non-integer, hence the type check.
    if (!PyLong_Check(rounded.get()) || overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
      PyErr_SetString(PyExc_ValueError, "LUT function must return an integer");
      return false;
    }
    (*table)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  return true;
}

// 256 floats from calling fn with 0..255.
bool float_table_from_callable(PyObject* fn, std::vector<double>* table) {
  table->resize(256);
  for (int i = 0; i < 256; ++i) {
    Ref arg = Ref::steal(PyLong_FromLong(i));
    Ref r = arg ? Ref::steal(PyObject_CallOneArg(fn, arg.get())) : Ref();
    // Unlike the byte table, an exception from fn reaches the caller unchanged, and results are
    // neither rounded nor clamped.
    if (!r) return false;
    const double v = PyFloat_AsDouble(r.get());
    // -1.0 is also a valid result, so only a pending exception marks it as a failure.
    if (v == -1.0 && PyErr_Occurred()) return false;
    (*table)[static_cast<std::size_t>(i)] = v;
  }
  return true;
}

// The scale and offset a transform callable gives: its transform's fields,
// or a constant for a number.
bool transform_from_callable(PyObject* fn, double* scale, double* offset) {
  // fn is called once, with the identity transform, and not per pixel value; returning that
  // argument untouched gives scale 1.0 and offset 0.0.
  Ref identity = Ref::steal(new_point_transform(1.0, 0.0));
  Ref r = identity ? Ref::steal(PyObject_CallOneArg(fn, identity.get())) : Ref();
  if (!r) return false;
  if (is_point_transform(r.get())) {
    PointTransformOperand o;
    if (!point_transform_operand(r.get(), &o)) return false;
    *scale = o.scale;
    *offset = o.offset;
    return true;
  }
  // A plain number such as 7 becomes scale 0.0 and offset 7.0, which drops the pixel's own value.
  const double x = PyFloat_AsDouble(r.get());
  if (x == -1.0 && PyErr_Occurred()) return false;
  *scale = 0.0;
  *offset = x;
  return true;
}

// bytes and bytearray whole; other sequences item by item, each 0..255.
bool byte_list(PyObject* obj, std::vector<std::uint8_t>* out) {
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    const char* d = PyBytes_Check(obj) ? PyBytes_AS_STRING(obj) : PyByteArray_AS_STRING(obj);
    const Py_ssize_t n = PyBytes_Check(obj) ? PyBytes_GET_SIZE(obj) : PyByteArray_GET_SIZE(obj);
    out->assign(d, d + n);
    return true;
  }
  Ref fast = Ref::steal(PySequence_Fast(obj, "lookup table must be a sequence of integers"));
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out->resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref index = Ref::steal(PyNumber_Index(PySequence_Fast_GET_ITEM(fast.get(), i)));
    if (!index) return false;
    const long v = PyLong_AsLong(index.get());
    // An integer too large for a long raises here; that error is dropped so that it ends in the
    // same ValueError as 256 or -1.
    if (v == -1 && PyErr_Occurred()) drop_ordinary_error();
    else if (v >= 0 && v <= 255) {
      (*out)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
      continue;
    }
    PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
    return false;
  }
  return true;
}

constexpr const char* POINT_NAMES[] = {"input", "mode"};
constexpr Params POINT_PARAMS = {"point", POINT_NAMES, 1};

PyObject* point_on(const Image& im, PyObject* input, const std::optional<std::string>& mode_arg) {
  auto mode = query_image(im, [](const Image& i) { return i.mode(); });
  if (!mode) return raise_error(std::move(mode.error()));
  // Callability is tested before anything else about the input, so a sequence that can also be
  // called is treated as a function.
  const bool callable = PyCallable_Check(input) != 0;

  // The requested mode matters only here: with an RGB image, or a mode other than F, it has no
  // effect and the paths below decide.
  if (mode_arg && quarne::mode_from_text(*mode_arg) == quarne::Mode::F &&
      quarne::mode_in(*mode, {quarne::Mode::One, quarne::Mode::L, quarne::Mode::P})) {
    std::vector<double> table;
    if (!(callable ? float_table_from_callable(input, &table) : lut_args::float_list(input, &table)))
      return nullptr;
    // The table holds no Python objects, so the evaluation can run with the lock released.
    return image_result(without_gil([&] { return fns::eval_float_table(im, table); }));
  }
  if (callable && is_scalar_mode(*mode)) {
    double scale = 1.0, offset = 0.0;
    if (!transform_from_callable(input, &scale, &offset)) return nullptr;
    return image_result(without_gil([&] { return fns::eval_point_transform(im, scale, offset); }));
  }
  std::vector<std::uint8_t> table;
  if (callable) {
    if (!byte_table_from_callable(input, &table)) return nullptr;
    // fn yields one table of 256 entries, which is passed on with the band count to serve each
    // band.
    const auto bands = static_cast<std::uint32_t>(quarne::mode_bands(*mode));
    return image_result(without_gil([&] { return fns::eval_replicated(im, table, bands); }));
  }
  if (!byte_list(input, &table)) return nullptr;
  return image_result(without_gil([&]() -> Result<Image> {
    if (is_scalar_mode(*mode)) return quarne::fail(quarne::ZudError::value("point operation not supported for this mode"));
    // A sequence must cover the bands itself: 256 entries for L, 768 for RGB. One table is not
    // repeated as it is for a callable.
    if (table.size() != 256 * std::size_t{quarne::mode_bands(*mode)})
      return quarne::fail(quarne::ZudError::value("wrong number of lut entries"));
    return fns::eval(im, table);
  }));
}

constexpr const char* LUT_NAMES[] = {"size", "table", "channels", "target_mode"};
constexpr Params LUT_PARAMS = {"color3dlut", LUT_NAMES, 4};

}  // namespace

PyObject* point(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2] = {};
  if (!match_args(args, kwargs, POINT_PARAMS, a)) return nullptr;
  std::optional<std::string> mode;
  if (!absent(a[1]) && !image_io::arg_str(a[1], POINT_PARAMS, "mode", &mode.emplace())) return nullptr;
  // A str is itself a sequence, so it is turned away before point_on could read it as a table.
  if (PyUnicode_Check(a[0])) return fail_with(PyExc_TypeError, "type str doesn't define __round__ method");
  // The lock stays held because point_on may call back into Python; it releases the lock itself
  // around the pixel work.
  auto r = with_receiver<Hold::Shared, Lock::Held>(self, [&](const Image& im) { return point_on(im, a[0], mode); });
  return r ? *r : nullptr;
}

PyObject* color3dlut(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[4] = {};
  if (!match_args(args, kwargs, LUT_PARAMS, a)) return nullptr;
  quarne::ops::param_filters::LutSize size{};
  std::vector<double> table;
  std::uint32_t channels = 3;
  std::optional<std::string> target;
  // Conversion stops at the first bad argument. An absent channels keeps the default of 3, and an
  // absent target_mode leaves target empty.
  if (!lut_args::arg_size3(a[0], LUT_PARAMS, "size", &size) ||
      !lut_args::arg_float_list(a[1], LUT_PARAMS, "table", &table) ||
      (!absent(a[2]) && !image_io::arg_u32(a[2], LUT_PARAMS, "channels", &channels)) ||
      (!absent(a[3]) && !image_io::arg_str(a[3], LUT_PARAMS, "target_mode", &target.emplace())))
    return nullptr;
  auto flat = quarne::ops::param_filters::color3dlut_prepare_table(std::move(table), size, channels);
  if (!flat) return raise_error(std::move(flat.error()));
  // The lock is released inside this call, so the lambda uses only converted values. It moves the
  // table out, so it can run only once.
  auto r = with_receiver<Hold::Shared, Lock::Released>(self, [&](const Image& im) {
    return quarne::ops::param_filters::color3dlut(im, size, channels, std::move(*flat), target);
  });
  // An empty r means the receiver could not be used; the operation's own failure is inside *r and
  // goes through image_result.
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

}  // namespace quarne_py::image_point
