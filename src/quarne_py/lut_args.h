// Argument readers of the lookup-table bindings: float lists, the
// three-axis table size and flags that also take NumPy booleans.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "quarne_py/py.h"

namespace quarne_py::lut_args {

// Any sequence other than str, each item through the host's float
// conversion. False with an error set: TypeError for a str or a
// non-sequence, the conversion's own error for an item.
bool float_list(PyObject* obj, std::vector<double>* out);

// float_list, with a failure reworded as the argument error naming `name`.
bool arg_float_list(PyObject* obj, const Params& p, const char* name, std::vector<double>* out);

// A tuple (or subclass) of exactly three integers, each 0 to 4294967295.
bool arg_size3(PyObject* obj, const Params& p, const char* name, std::array<std::uint32_t, 3>* out);

// True, False or a NumPy boolean scalar.
bool arg_flag(PyObject* obj, const Params& p, const char* name, bool* out);

// A new list of floats.
PyObject* float_list_object(const std::vector<double>& values);

}  // namespace quarne_py::lut_args
