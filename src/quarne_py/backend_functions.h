// The Image method that pins a lazy pipeline to the sole active back end.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::backend_functions {

// Declares the Image method that locks a lazy pipeline to one back end and supplies its
// method-table entry as a macro.
PyObject* lock_active_backend(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::backend_functions

// Expands to one braced entry with no trailing comma, so the table that uses it adds its own. The
// qualified names resolve only inside quarne_py.
#define QUARNE_IMAGE_BACKEND_METHODS                                                        \
  {"lock_active_backend", cfunc<backend_functions::lock_active_backend>(),                   \
   METH_VARARGS | METH_KEYWORDS,                                                            \
   "lock_active_backend($self)\n--\n\n"                                                     \
   "Lock a lazy image pipeline to the sole active compute backend.\n\n"                     \
   "This keeps an explicitly selected SIMD or GPU process from silently\n"                  \
   "benchmarking CPU fallback. Ordinary multi-backend routing is unchanged."}
