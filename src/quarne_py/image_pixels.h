// Image methods that read and write pixels of the receiver itself, and the
// grey value of a transparency colour.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::image_pixels {

// Exposes six image operations to Python as plain C-style functions, joined to the image type by
// the macro at the end. Each takes the receiver, a tuple of positional arguments and a dictionary
// of keywords, which is the form CPython calls when an entry carries both METH_VARARGS and
// METH_KEYWORDS. A null return tells the interpreter that an exception is set.
PyObject* getpixel_formatted(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* putpixel_mode(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* putdata_formatted(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* getdata_formatted(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* color_transparency(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* effect_spread(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_pixels

// Expands to bare table entries with no trailing comma, so the array that uses it supplies the
// separator. The image_pixels:: prefix is relative, so expand it where quarne_py's names are
// visible.
#define QUARNE_IMAGE_PIXEL_METHODS                                                                \
  {"getpixel_formatted", cfunc<image_pixels::getpixel_formatted>(), METH_VARARGS | METH_KEYWORDS,  \
   "getpixel_formatted($self, xy)\n--\n\n"},                                                      \
      {"putpixel_mode", cfunc<image_pixels::putpixel_mode>(), METH_VARARGS | METH_KEYWORDS,        \
       "putpixel_mode($self, xy, value, info=None)\n--\n\nMode-aware putpixel: expands values "   \
       "according to ZUD's per-mode semantics."},                                                 \
      {"putdata_formatted", cfunc<image_pixels::putdata_formatted>(), METH_VARARGS | METH_KEYWORDS, \
       "putdata_formatted($self, data, scale=1.0, offset=0.0)\n--\n\n"},                          \
      {"getdata_formatted", cfunc<image_pixels::getdata_formatted>(), METH_VARARGS | METH_KEYWORDS, \
       "getdata_formatted($self, band)\n--\n\nReturn getdata formatted as ZUD expects."},          \
      {"color_transparency", cfunc<image_pixels::color_transparency>(),                            \
       METH_VARARGS | METH_KEYWORDS, "color_transparency($self, value)\n--\n\n"},                 \
      {"effect_spread", cfunc<image_pixels::effect_spread>(), METH_VARARGS | METH_KEYWORDS,        \
       "effect_spread($self, distance)\n--\n\n"}
