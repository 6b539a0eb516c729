// Image methods that analyse pixels: colour counts, histograms, statistics,
// extrema, projections, bounding box and entropy.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::image_analysis {

// Declares analysis entry points in the C form Python calls for methods with positional and
// keyword arguments, and a macro that puts them in a method table. A call needs the interpreter
// lock on entry; the lock is released during the pixel work and held again on return. The result
// is a new reference, or null with a Python error set.
PyObject* getcolors_formatted(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* histogram_with_input(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* stat_formatted(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* getextrema_formatted(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* getprojection(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* getbbox(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* entropy_with_input(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_analysis

// Expands to a run of PyMethodDef entries with no comma at the end, so the table using it adds the
// comma and its own null entry. The names start at image_analysis, so it must be used where that
// namespace and cfunc can be found. In each docstring, the part before the "--" line is what
// Python reads as the text signature.
#define QUARNE_IMAGE_ANALYSIS_METHODS                                                             \
  {"getcolors_formatted", cfunc<image_analysis::getcolors_formatted>(),                            \
   METH_VARARGS | METH_KEYWORDS,                                                                  \
   "getcolors_formatted($self, maxcolors)\n--\n\nReturn getcolors formatted as ZUD expects."},     \
      {"histogram_with_input", cfunc<image_analysis::histogram_with_input>(),                      \
       METH_VARARGS | METH_KEYWORDS, "histogram_with_input($self, mask=None)\n--\n\n"},           \
      {"stat_formatted", cfunc<image_analysis::stat_formatted>(), METH_VARARGS | METH_KEYWORDS,     \
       "stat_formatted($self, mask=None)\n--\n\n"},                                               \
      {"getextrema_formatted", cfunc<image_analysis::getextrema_formatted>(),                      \
       METH_VARARGS | METH_KEYWORDS,                                                              \
       "getextrema_formatted($self)\n--\n\nReturn extrema formatted as ZUD expects."},             \
      {"getprojection", cfunc<image_analysis::getprojection>(), METH_VARARGS | METH_KEYWORDS,      \
       "getprojection($self)\n--\n\n"},                                                           \
      {"getbbox", cfunc<image_analysis::getbbox>(), METH_VARARGS | METH_KEYWORDS,                  \
       "getbbox($self, alpha_only)\n--\n\n"},                                                     \
      {"entropy_with_input", cfunc<image_analysis::entropy_with_input>(),                          \
       METH_VARARGS | METH_KEYWORDS, "entropy_with_input($self, mask=None)\n--\n\n"}
