// Result converters shared by the bindings: structured core results become
// new Python objects of fixed shapes. Each returns a new reference, or
// nullptr with the host's error set (in practice only memory exhaustion);
// a partly built result is dropped.
#pragma once
#include "quarne/image/info_value.h"
#include "quarne/image/stat_result.h"
#include "quarne_py/py.h"

namespace quarne_py {

// int, float, str, bytes, list of int, list of float, tuple of int, or a
// dict for nested information. Needs the interpreter lock.
PyObject* image_info_value_to_python(quarne::image::ImageInfoValue value);

// A dict in list order; a repeated key takes the later value but keeps its
// first position. Needs the interpreter lock.
PyObject* image_info_to_python(quarne::image::ImageInfoEntries entries);

// A dict with exactly the nine statistics keys in their fixed order. Takes
// the interpreter lock itself, so it may be called without it.
PyObject* stat_result_to_python(quarne::image::StatResult result);

}  // namespace quarne_py
