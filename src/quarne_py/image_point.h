// Image methods that map pixel values through tables: point and color3dlut.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::image_point {

// Declares the two table-mapping functions in the form CPython calls with keywords, where null
// means an exception is set, and lists them for the image type's method table.
PyObject* point(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* color3dlut(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_point

// The entries end without a comma, so the enclosing array adds it.
#define QUARNE_IMAGE_POINT_METHODS                                                      \
  {"point", cfunc<image_point::point>(), METH_VARARGS | METH_KEYWORDS,                   \
   "point($self, input, mode=None)\n--\n\n"                                            \
   "Map the pixels through a lookup table given as a sequence or a callable."},         \
      {"color3dlut", cfunc<image_point::color3dlut>(), METH_VARARGS | METH_KEYWORDS,     \
       "color3dlut($self, size, table, channels, target_mode)\n--\n\n"}
