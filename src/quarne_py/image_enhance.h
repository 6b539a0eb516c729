// Image methods of the enhancers and their degenerate images.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::image_enhance {

// The factor must be passed and is converted to a double before the image work starts.
PyObject* enhance_brightness(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* enhance_contrast(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* enhance_color(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* enhance_sharpness(PyObject* self, PyObject* args, PyObject* kwargs);
// Takes no arguments beyond the receiver and returns a new image object built from it.
PyObject* color_degenerate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* contrast_degenerate(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_enhance

// The last entry carries no comma, so a method table that expands this must add one before its
// next row.
#define QUARNE_IMAGE_ENHANCE_METHODS                                 \
  QUARNE_KW_METHOD(image_enhance, enhance_brightness, ", factor"),       \
      QUARNE_KW_METHOD(image_enhance, enhance_contrast, ", factor"),     \
      QUARNE_KW_METHOD(image_enhance, enhance_color, ", factor"),        \
      QUARNE_KW_METHOD(image_enhance, enhance_sharpness, ", factor"),    \
      QUARNE_KW_METHOD(image_enhance, color_degenerate, ""),             \
      QUARNE_KW_METHOD(image_enhance, contrast_degenerate, "")
