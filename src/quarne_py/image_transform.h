// Image methods that resample through a geometric mapping: rotate, transform.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::image_transform {

// Both follow the CPython keyword-call convention: a new reference on success, nullptr with an
// exception set on failure.
PyObject* rotate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transform(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_transform

// Expand this inside quarne_py, where cfunc and image_transform resolve, and add the comma after
// it. CPython takes the text before the "--" as the signature; its defaults are display only.
#define QUARNE_IMAGE_TRANSFORM_METHODS                                                         \
  {"rotate", cfunc<image_transform::rotate>(), METH_VARARGS | METH_KEYWORDS,                     \
   "rotate($self, angle, resample=None, expand=None, center=None, translate=None, "           \
   "fillcolor=None)\n--\n\n"},                                                                \
      {"transform", cfunc<image_transform::transform>(), METH_VARARGS | METH_KEYWORDS,           \
       "transform($self, size, method, data=None, resample=0, fill=1, fillcolor=None)\n--\n\n"}
