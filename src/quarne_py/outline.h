// The Outline class: an integer polyline that ImageDraw.shape fills.
#pragma once
#include <vector>

#include "quarne/ops/params.h"
#include "quarne_py/py.h"

namespace quarne_py {

bool is_outline(PyObject* o);

// Closes the outline's path in place as its close method does, then copies
// its points, under an exclusive hold ("Already borrowed" when in use).
bool outline_close_and_copy(PyObject* o, std::vector<quarne::IntPoint>* out);

}  // namespace quarne_py
