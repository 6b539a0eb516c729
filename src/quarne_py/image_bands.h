// Image methods that expose bands: getbands, getchannel and split.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::image_bands {

// Declares the band methods and the macro that puts them in a method table; each returns a new
// reference or null with a Python error set.
PyObject* getbands(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* getchannel(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* split(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_bands

// Has no comma after the last entry, so the table using it supplies one before its closing null
// entry.
#define QUARNE_IMAGE_BANDS_METHODS                                                             \
  {"getbands", cfunc<image_bands::getbands>(), METH_VARARGS | METH_KEYWORDS,                     \
   "getbands($self)\n--\n\nThe band names of the image."},                                     \
      {"getchannel", cfunc<image_bands::getchannel>(), METH_VARARGS | METH_KEYWORDS,             \
       "getchannel($self, channel)\n--\n\n"},                                                  \
      {"split", cfunc<image_bands::split>(), METH_VARARGS | METH_KEYWORDS, "split($self)\n--\n\n"}
