// Image methods that change the receiver in place: paste and alpha_composite.
// Arguments are read with the interpreter lock held and the receiver held
// exclusively; every check and the core work run with the lock released.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::image_compositing {

PyObject* paste(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* alpha_composite(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_compositing

#define QUARNE_IMAGE_COMPOSITING_METHODS                                                       \
  {"paste", cfunc<image_compositing::paste>(), METH_VARARGS | METH_KEYWORDS,                     \
   "paste($self, im, box_coords=None, mask=None)\n--\n\n"},                                    \
      {"alpha_composite", cfunc<image_compositing::alpha_composite>(),                           \
       METH_VARARGS | METH_KEYWORDS, "alpha_composite($self, im, dest=None, source=None)\n--\n\n"}
