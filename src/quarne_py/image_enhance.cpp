/*
 * Turns Python calls into image enhancement work and hands each result back as a Python object.
 * Calls that take a number go through with_factor and calls that take none go through degenerate.
 * Both match the arguments while the interpreter lock is held, then run the image work under a
 * shared hold with the lock released, so that work must not touch Python objects. A null return
 * means a Python exception is already set.
 */
#include "quarne_py/image_enhance.h"

#include "quarne/ops/enhance.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_object.h"

namespace quarne_py::image_enhance {

using quarne::Image;
using quarne::Result;
namespace front = quarne::ops::enhance;

namespace {

constexpr const char* FACTOR_NAMES[] = {"factor"};

// Reads `factor`, runs front on a copy of the receiver with the lock released.
PyObject* with_factor(PyObject* self, PyObject* args, PyObject* kwargs, const char* fname,
                      Result<Image> (*run)(const Image&, double)) {
  // The 1 is the count of required parameters, so factor cannot be left out.
  const Params p = {fname, FACTOR_NAMES, 1};
  PyObject* a[1] = {};
  double factor = 0;
  if (!match_args(args, kwargs, p, a) || !arg_double(a[0], p, "factor", &factor)) return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Released>(
      self, [&](const Image& im) -> Result<Image> { return run(im, factor); });
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

// Same path as with_factor, but the work is a const Image member function picked by pointer and
// the method accepts no arguments.
PyObject* degenerate(PyObject* self, PyObject* args, PyObject* kwargs, const char* fname,
                     Result<Image> (Image::*build)() const) {
  const Params p = {fname, {}, 0};
  // A zero-length array is not valid C++, so one unused slot serves for the empty argument list.
  PyObject* none[1] = {};
  if (!match_args(args, kwargs, p, none)) return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Released>(
      self, [&](const Image& im) -> Result<Image> { return (im.*build)(); });
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

}  // namespace

PyObject* enhance_brightness(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_factor(self, args, kwargs, "enhance_brightness", front::brightness);
}
PyObject* enhance_contrast(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_factor(self, args, kwargs, "enhance_contrast", front::contrast);
}
PyObject* enhance_color(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_factor(self, args, kwargs, "enhance_color", front::color);
}
PyObject* enhance_sharpness(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_factor(self, args, kwargs, "enhance_sharpness", front::sharpness);
}
PyObject* color_degenerate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return degenerate(self, args, kwargs, "color_degenerate", &Image::color_degenerate);
}
PyObject* contrast_degenerate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return degenerate(self, args, kwargs, "contrast_degenerate", &Image::contrast_degenerate);
}

}  // namespace quarne_py::image_enhance
