// Image methods for mode conversion and palettes.
#pragma once
#include "quarne/image/image.h"
#include "quarne_py/converters.h"
#include "quarne_py/py.h"

namespace quarne_py::image_convert {

// bytes, bytearray or a sequence of integers 0..255.
bool arg_bytes(PyObject* o, const Params& p, const char* name, quarne::Bytes* out);

// The signature string in the method table gives every parameter here a None default, so a call
// with no arguments at all is accepted by that signature.
PyObject* convert(PyObject* self, PyObject* args, PyObject* kwargs);
// dest_map has no default in the signature; source_palette may be left out.
PyObject* remap_palette(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* getpalette_with_input(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_convert

// Expands to bare table entries with no comma after the last one, so the PyMethodDef array that
// uses it supplies that comma and the null terminator. The image_convert:: names resolve from
// inside quarne_py.
#define QUARNE_IMAGE_CONVERT_METHODS                                                             \
  {"convert", cfunc<image_convert::convert>(), METH_VARARGS | METH_KEYWORDS,                       \
   "convert($self, mode=None, matrix=None, dither=None, palette=None, colors=None)\n--\n\n"},   \
      {"remap_palette", cfunc<image_convert::remap_palette>(), METH_VARARGS | METH_KEYWORDS,       \
       "remap_palette($self, dest_map, source_palette=None)\n--\n\n"},                           \
      {"getpalette_with_input", cfunc<image_convert::getpalette_with_input>(),                     \
       METH_VARARGS | METH_KEYWORDS, "getpalette_with_input($self, rawmode=None)\n--\n\n"}
