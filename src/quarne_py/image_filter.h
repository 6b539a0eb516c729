// Image methods that filter: named and user kernels, blurs, rank filters,
// the mode filter and the unsharp mask.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::image_filter {

// Returns None when the image mode suits the named filter and raises otherwise; no image is made.
PyObject* validate_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* filter_name(PyObject* self, PyObject* args, PyObject* kwargs);
// Accepts a filter class or an instance; the object's own _apply does the work, so this can run
// arbitrary Python code.
PyObject* filter(PyObject* self, PyObject* args, PyObject* kwargs);
// size must be (3, 3) or (5, 5), and the kernel, unless None, must have as many coefficients as
// the window has cells.
PyObject* kernel_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* box_blur(PyObject* self, PyObject* args, PyObject* kwargs);
// size is odd and at most 65535, None meaning 3; rank counts from 0 and must be below size * size.
PyObject* rank_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* median_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* min_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* max_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* gaussian_blur(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* mode_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* unsharp_mask(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_filter

// The last row has no trailing comma, so the expanding table supplies it. Names shown without a
// default must be passed, even where None then selects one.
#define QUARNE_IMAGE_FILTER_METHODS                                                   \
  QUARNE_KW_METHOD(image_filter, validate_filter, ", filter_name"),                       \
      QUARNE_KW_METHOD(image_filter, filter_name, ", filter_type"),                       \
      QUARNE_KW_METHOD(image_filter, filter, ", filter_type"),                            \
      QUARNE_KW_METHOD(image_filter, kernel_filter, ", kernel, scale, offset, size"),     \
      QUARNE_KW_METHOD(image_filter, box_blur, ", radius=None"),                          \
      QUARNE_KW_METHOD(image_filter, rank_filter, ", size, rank"),                        \
      QUARNE_KW_METHOD(image_filter, median_filter, ", size"),                            \
      QUARNE_KW_METHOD(image_filter, min_filter, ", size"),                               \
      QUARNE_KW_METHOD(image_filter, max_filter, ", size"),                               \
      QUARNE_KW_METHOD(image_filter, gaussian_blur, ", radius=None"),                     \
      QUARNE_KW_METHOD(image_filter, mode_filter, ", size"),                              \
      QUARNE_KW_METHOD(image_filter, unsharp_mask, ", radius, percent, threshold")
