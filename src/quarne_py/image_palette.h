// Image methods for palettes, transparency, alpha and quantisation.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::image_palette {

// Offers the palette, transparency, alpha and quantise operations to the Python class as functions
// in the CPython calling form, plus a macro that places them in a method table. Each function
// expects self to be an Image object, because the implementations cast it without a check.
PyObject* indexed_color_table(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* putpalette(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* has_transparency_data(PyObject* self, PyObject* args);
PyObject* palette_mode(PyObject* self, PyObject* args);
PyObject* apply_transparency(PyObject* self, PyObject* args);
PyObject* putalpha_input(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* quantize(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_palette

// The entries end without a comma, so the array using the macro adds its own separator and the
// closing null entry. cfunc and image_palette are not fully qualified and must resolve where the
// macro is expanded. Flags have to match the functions: the keyword entries receive args and
// kwargs, the METH_NOARGS ones an unused second argument. Python reads the part of each doc string
// before the -- line as the signature.
#define QUARNE_IMAGE_PALETTE_METHODS                                                              \
  {"indexed_color_table", cfunc<image_palette::indexed_color_table>(), METH_VARARGS | METH_KEYWORDS, \
   "indexed_color_table($self, mode)\n--\n\n"},                                                   \
      {"putpalette", cfunc<image_palette::putpalette>(), METH_VARARGS | METH_KEYWORDS,               \
       "putpalette($self, data, rawmode=\"RGB\")\n--\n\n"},                                         \
      {"has_transparency_data", cfunc<image_palette::has_transparency_data>(), METH_NOARGS,          \
       "has_transparency_data($self)\n--\n\n"},                                                   \
      {"palette_mode", cfunc<image_palette::palette_mode>(), METH_NOARGS,                            \
       "palette_mode($self)\n--\n\n"},                                                            \
      {"apply_transparency", cfunc<image_palette::apply_transparency>(), METH_NOARGS,                \
       "apply_transparency($self)\n--\n\n"},                                                      \
      {"putalpha_input", cfunc<image_palette::putalpha_input>(), METH_VARARGS | METH_KEYWORDS,       \
       "putalpha_input($self, alpha)\n--\n\n"},                                                   \
      {"quantize", cfunc<image_palette::quantize>(), METH_VARARGS | METH_KEYWORDS,                   \
       "quantize($self, colors=None, method=None, kmeans=None, dither=None, palette=None)\n--\n\n"}
