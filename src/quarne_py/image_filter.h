// Image methods that filter: named and user kernels, blurs, rank filters,
// the mode filter and the unsharp mask.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::image_filter {

PyObject* validate_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* filter_name(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kernel_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* box_blur(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* rank_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* median_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* min_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* max_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* gaussian_blur(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* mode_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* unsharp_mask(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_filter

#define QUARNE_IMAGE_FILTER_METHOD(name, sig) \
  {#name, cfunc(image_filter::name), METH_VARARGS | METH_KEYWORDS, #name "($self" sig ")\n--\n\n"}

#define QUARNE_IMAGE_FILTER_METHODS                                                   \
  QUARNE_IMAGE_FILTER_METHOD(validate_filter, ", filter_name"),                       \
      QUARNE_IMAGE_FILTER_METHOD(filter_name, ", filter_type"),                       \
      QUARNE_IMAGE_FILTER_METHOD(filter, ", filter_type"),                            \
      QUARNE_IMAGE_FILTER_METHOD(kernel_filter, ", kernel, scale, offset, size"),     \
      QUARNE_IMAGE_FILTER_METHOD(box_blur, ", radius=None"),                          \
      QUARNE_IMAGE_FILTER_METHOD(rank_filter, ", size, rank"),                        \
      QUARNE_IMAGE_FILTER_METHOD(median_filter, ", size"),                            \
      QUARNE_IMAGE_FILTER_METHOD(min_filter, ", size"),                               \
      QUARNE_IMAGE_FILTER_METHOD(max_filter, ", size"),                               \
      QUARNE_IMAGE_FILTER_METHOD(gaussian_blur, ", radius=None"),                     \
      QUARNE_IMAGE_FILTER_METHOD(mode_filter, ", size"),                              \
      QUARNE_IMAGE_FILTER_METHOD(unsharp_mask, ", radius, percent, threshold")
