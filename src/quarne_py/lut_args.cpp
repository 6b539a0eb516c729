/*
 * Converts Python arguments into C++ values for the lookup-table bindings, and a vector of doubles
 * back into a Python list. The bool readers return false with a Python error set, so a caller can
 * simply return at once. The readers that take a Params also name the function and the argument in
 * their messages, and end a refusal through arg_refused or a shared reader.
 */
#include "quarne_py/lut_args.h"

#include <cstring>

#include "common/format.h"
#include "quarne_py/image_io_args.h"

namespace quarne_py::lut_args {

bool float_list(PyObject* obj, std::vector<double>* out) {
  // A str passes PySequence_Check too, so it needs a test of its own.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence of floats", type_name(obj).c_str());
    return false;
  }
  Ref fast = Ref::steal(PySequence_Fast(obj, "expected a sequence of floats"));
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out->clear();
  out->reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.get(), i));
    // -1.0 is also a valid item, so the error indicator decides. On failure `out` keeps the items
    // converted before the bad one.
    if (v == -1.0 && PyErr_Occurred()) return false;
    out->push_back(v);
  }
  return true;
}

bool arg_float_list(PyObject* obj, const Params& p, const char* name, std::vector<double>* out) {
  if (float_list(obj, out)) return true;
  std::string text;
  // Keeps the exception's type and replaces only its text, so an OverflowError from an item stays
  // an OverflowError.
  Ref type = take_error(&text);
  PyErr_SetString(type.get(), common::format("{}() argument '{}': {}", p.fname, name, text).c_str());
  return arg_refused(p, name);
}

bool arg_size3(PyObject* obj, const Params& p, const char* name, std::array<std::uint32_t, 3>* out) {
  // The type test must come first, as PyTuple_GET_SIZE does not check what it is given.
  if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 3) {
    PyErr_SetString(PyExc_TypeError,
                    common::format("{}() argument '{}' must be a tuple of three integers, not {}",
                                   p.fname, name, type_name(obj))
                        .c_str());
    return arg_refused(p, name);
  }
  for (Py_ssize_t i = 0; i < 3; ++i)
    if (!image_io::arg_u32(PyTuple_GET_ITEM(obj, i), p, name, &(*out)[static_cast<std::size_t>(i)]))
      return false;
  return true;
}

bool arg_flag(PyObject* obj, const Params& p, const char* name, bool* out) {
  if (!PyBool_Check(obj)) {
    const char* t = Py_TYPE(obj)->tp_name;
    // Matching the type by name recognises NumPy's scalar under both of its names without
    // importing NumPy.
    if (std::strcmp(t, "numpy.bool_") == 0 || std::strcmp(t, "numpy.bool") == 0) {
      const int truth = PyObject_IsTrue(obj);
      if (truth < 0) return arg_refused(p, name);
      *out = truth == 1;
      return true;
    }
  }
  return arg_bool(obj, p, name, out);
}

PyObject* float_list_object(const std::vector<double>& values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (!f) return nullptr;
    // Takes over the reference to `f`, so it is not released here. Slots not yet filled are null,
    // which the list's own cleanup accepts on an early return.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

}  // namespace quarne_py::lut_args
