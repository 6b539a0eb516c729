// Image methods of the enhancers and their degenerate images.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::image_enhance {

PyObject* enhance_brightness(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* enhance_contrast(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* enhance_color(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* enhance_sharpness(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* color_degenerate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* contrast_degenerate(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_enhance

#define QUARNE_IMAGE_ENHANCE_METHOD(name, sig) \
  {#name, cfunc(image_enhance::name), METH_VARARGS | METH_KEYWORDS, #name "($self" sig ")\n--\n\n"}

#define QUARNE_IMAGE_ENHANCE_METHODS                                 \
  QUARNE_IMAGE_ENHANCE_METHOD(enhance_brightness, ", factor"),       \
      QUARNE_IMAGE_ENHANCE_METHOD(enhance_contrast, ", factor"),     \
      QUARNE_IMAGE_ENHANCE_METHOD(enhance_color, ", factor"),        \
      QUARNE_IMAGE_ENHANCE_METHOD(enhance_sharpness, ", factor"),    \
      QUARNE_IMAGE_ENHANCE_METHOD(color_degenerate, ""),             \
      QUARNE_IMAGE_ENHANCE_METHOD(contrast_degenerate, "")
