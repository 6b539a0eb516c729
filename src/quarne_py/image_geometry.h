// Image methods that change an image's geometry: resize, reduce, thumbnail,
// crop and transpose. Each only unpacks its arguments; the core fronts
// validate and record.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::image_geometry {

// Declares the entries behind the Image class's geometry methods, together with a macro holding
// their rows for the method table. Each has CPython's keyword-call shape and returns a new
// reference, or nullptr with an exception set.
PyObject* resize(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reduce(PyObject* self, PyObject* args, PyObject* kwargs);
// Changes self in place and returns None, unlike its neighbours, which return a new image.
PyObject* thumbnail(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* crop(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transpose(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_geometry

// The rows name image_geometry without its outer namespace, so expand them where quarne_py is in
// scope. The last row has no trailing comma; the table must add one.
#define QUARNE_IMAGE_GEOMETRY_METHODS                                                          \
  {"resize", cfunc<image_geometry::resize>(), METH_VARARGS | METH_KEYWORDS,                      \
   "resize($self, size, resample=None, box_coords=None, reducing_gap=None)\n--\n\n"},          \
      {"reduce", cfunc<image_geometry::reduce>(), METH_VARARGS | METH_KEYWORDS,                  \
       "reduce($self, factor, box_coords)\n--\n\n"},                                           \
      {"thumbnail", cfunc<image_geometry::thumbnail>(), METH_VARARGS | METH_KEYWORDS,            \
       "thumbnail($self, size, resample=None)\n--\n\n"},                                       \
      {"crop", cfunc<image_geometry::crop>(), METH_VARARGS | METH_KEYWORDS,                      \
       "crop($self, box_coords)\n--\n\n"},                                                     \
      {"transpose", cfunc<image_geometry::transpose>(), METH_VARARGS | METH_KEYWORDS,            \
       "transpose($self, method)\n--\n\n"}
