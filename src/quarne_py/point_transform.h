// ImagePointTransform: the affine value v * scale + offset that scalar point
// callables build with ordinary arithmetic.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py {

struct PointTransformOperand {
  bool is_transform = false;
  double scale = 0.0;   // transform
  double offset = 0.0;  // transform
  double number = 0.0;  // number
};

// A transform gives its fields (read under a shared hold); anything the host's
// float conversion accepts gives a number; anything else fails with
// TypeError "point transform operands must be numeric".
bool point_transform_operand(PyObject* o, PointTransformOperand* out);

bool is_point_transform(PyObject* o);
// A new transform of the base class.
PyObject* new_point_transform(double scale, double offset);

}  // namespace quarne_py
