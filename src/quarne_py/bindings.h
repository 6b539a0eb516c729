// Class type objects and module functions that the execution step adds.
// Each accessor returns the process-wide type object (borrowed), making it on
// first use; nullptr with an error set when that fails. `module` may be
// nullptr once the type exists.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py {

PyObject* point_transform_type(PyObject* module = nullptr);
PyObject* iterator_type(PyObject* module = nullptr);

// Module functions, one method-table entry each.
extern PyMethodDef SET_GPU_SHADER_COVERAGE_DEF;
extern PyMethodDef OPS_FLIP_DEF;
extern PyMethodDef OPS_MIRROR_DEF;
extern PyMethodDef OPS_CONTAIN_DEF;
extern PyMethodDef OPS_COVER_DEF;
extern PyMethodDef OPS_FIT_DEF;
extern PyMethodDef OPS_PAD_DEF;
extern PyMethodDef OPS_SCALE_DEF;
extern PyMethodDef OPS_EXPAND_DEF;
extern PyMethodDef OPS_CROP_BORDER_DEF;
extern PyMethodDef OPS_VALIDATE_DEFORM_RESAMPLE_DEF;
extern PyMethodDef OPS_EXIF_TRANSPOSE_DEF;
extern PyMethodDef OPS_INVERT_DEF;
extern PyMethodDef OPS_EQUALIZE_DEF;
extern PyMethodDef OPS_AUTOCONTRAST_DEF;
extern PyMethodDef OPS_SOLARIZE_DEF;
extern PyMethodDef OPS_POSTERIZE_DEF;
extern PyMethodDef OPS_GRAYSCALE_DEF;
extern PyMethodDef OPS_COLORIZE_DEF;
extern PyMethodDef COLOR3DLUT_CHECK_SIZE_DEF;
extern PyMethodDef COLOR3DLUT_NEW_DEF;
extern PyMethodDef COLOR3DLUT_GENERATE_DEF;
extern PyMethodDef COLOR3DLUT_TRANSFORM_DEF;
extern PyMethodDef COLOR3DLUT_REPR_DEF;

}  // namespace quarne_py
