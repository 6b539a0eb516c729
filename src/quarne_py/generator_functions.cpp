// Module functions that make gradient and Mandelbrot images at once.
#include <array>
#include <string>
#include <vector>

#include "common/format.h"
#include "quarne/ops/generators.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"

namespace quarne_py {

namespace {

namespace gen = quarne::ops::generators;

// Shared by both gradients. The separate Params objects exist so that an argument error names the
// function that was called.
constexpr std::array<const char*, 1> MODE_NAMES = {"mode"};
constexpr Params LINEAR_PARAMS = noted({"image_linear_gradient", MODE_NAMES, 1});
constexpr Params RADIAL_PARAMS = noted({"image_radial_gradient", MODE_NAMES, 1});

// The mode is not checked here: it goes to the generator as given, and image_result makes the
// return value from the outcome.
PyObject* image_linear_gradient(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::string mode;
  if (!match_args(args, kwargs, LINEAR_PARAMS, a) ||
      !image_io::arg_str(a[0], LINEAR_PARAMS, "mode", &mode)) {
    return nullptr;
  }
  return image_result(gen::linear_gradient(mode));
}

PyObject* image_radial_gradient(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::string mode;
  // The order matters: match_args fills a[0], which is uninitialized until then, and the short
  // circuit keeps arg_str from reading it after a failure.
  if (!match_args(args, kwargs, RADIAL_PARAMS, a) ||
      !image_io::arg_str(a[0], RADIAL_PARAMS, "mode", &mode)) {
    return nullptr;
  }
  return image_result(gen::radial_gradient(mode));
}

// The position of a name here is its index in the argument array: 0 for size, 1 for extent, 2 for
// quality.
constexpr std::array<const char*, 3> MANDELBROT_NAMES = {"size", "extent", "quality"};
constexpr Params MANDELBROT_PARAMS = noted({"image_effect_mandelbrot", MANDELBROT_NAMES, 3});

// The extent: a sequence of exactly four numbers.
bool extent_arg(PyObject* o, std::vector<double>* out) {
  const Params& p = MANDELBROT_PARAMS;
  // Both a raised error and an unsuitable object end in the same TypeError.
  if (double_sequence_from_python(o, out) <= 0) {
    // The converter's own error gives way to the message below. One that cannot be dropped is left
    // in place and ends the call.
    if (!drop_ordinary_error()) return false;
    PyErr_SetString(PyExc_TypeError,
                    common::format("argument 2 must be 4-item sequence, not {}", type_name(o))
                        .c_str());
    return arg_refused(p, "extent");
  }
  // Three numbers are reported as "not 3". The caller indexes four values without a further check,
  // so this test must stay.
  if (out->size() != 4) {
    PyErr_SetString(PyExc_TypeError,
                    common::format("argument 2 must be sequence of length 4, not {}", out->size())
                        .c_str());
    return arg_refused(p, "extent");
  }
  return true;
}

// Arguments are read from left to right and the first bad one stops the chain, so a call with a
// bad size and a bad extent reports the size.
PyObject* image_effect_mandelbrot(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  std::uint32_t w = 0, h = 0;
  std::vector<double> values;
  std::int32_t quality = 0;
  if (!match_args(args, kwargs, MANDELBROT_PARAMS, a) ||
      !image_io::arg_size(a[0], MANDELBROT_PARAMS, &w, &h) || !extent_arg(a[1], &values) ||
      !arg_i32(a[2], MANDELBROT_PARAMS, "quality", &quality)) {
    return nullptr;
  }
  return image_result(gen::mandelbrot(w, h, {values[0], values[1], values[2], values[3]}, quality));
}

}  // namespace

// The literal is split before the second 256 because a hex escape takes in as many hex digits as
// follow it; joined up, those digits would become part of the escape.
QUARNE_KW_FUNCTION(IMAGE_LINEAR_GRADIENT_DEF, image_linear_gradient,
          "image_linear_gradient(mode)\n--\n\n"
          "Generate a 256\xC3\x97" "256 linear gradient image from black to white.");
QUARNE_KW_FUNCTION(IMAGE_RADIAL_GRADIENT_DEF, image_radial_gradient,
          "image_radial_gradient(mode)\n--\n\n"
          "Generate a 256\xC3\x97" "256 radial gradient image from white (center) to black (edges).");
QUARNE_KW_FUNCTION(IMAGE_EFFECT_MANDELBROT_DEF, image_effect_mandelbrot,
          "image_effect_mandelbrot(size, extent, quality)\n--\n\nGenerate a Mandelbrot set image.");

}  // namespace quarne_py
