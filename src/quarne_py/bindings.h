// Class type objects and module functions that the execution step adds.
// Each accessor returns the process-wide type object (borrowed), making it on
// first use; nullptr with an error set when that fails. `module` may be
// nullptr once the type exists.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py {

// Declares what is needed to fill the extension module: accessors that hand out type objects, and
// one method-table entry for each module function. The entries are plain data, defined next to the
// functions they describe, and the macros build an entry so that its Python name follows from the
// C++ name. Source files that define entries include this header too, so a definition whose type
// differs from its declaration fails to compile.
PyObject* point_transform_type(PyObject* module = nullptr);
PyObject* iterator_type(PyObject* module = nullptr);
PyObject* image_draw_type(PyObject* module = nullptr);
PyObject* outline_type(PyObject* module = nullptr);
PyObject* zud_font_type(PyObject* module = nullptr);
PyObject* image_font_type(PyObject* module = nullptr);
PyObject* gpu_batch_executor_type(PyObject* module = nullptr);
PyObject* gpu_image_type(PyObject* module = nullptr);


// Module functions, one method-table entry each.
//
// The entry DEF of module function fname taking (args, kwargs).
#define QUARNE_KW_FUNCTION(DEF, fname, doc) \
  PyMethodDef DEF = {#fname, cfunc<fname>(), METH_VARARGS | METH_KEYWORDS, doc}
// The entry of the image-ops function fn, exposed as ops_<fn>(<sig>).
#define QUARNE_OPS_DEF(DEF, fn, sig) \
  PyMethodDef DEF = {"ops_" #fn, cfunc<fn>(), METH_VARARGS | METH_KEYWORDS, "ops_" #fn "(" sig ")\n--\n\n"}
// CPython function objects keep a pointer to their PyMethodDef instead of a copy, so every entry
// needs static storage that outlives them. The entries are not const because the C API takes a
// non-const pointer.
extern PyMethodDef SET_GPU_SHADER_COVERAGE_DEF;
// QUARNE_OPS_DEF adds the prefix itself: given a function flip it makes an entry called ops_flip.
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
// These five are written out by hand, since their C++ functions have names such as check_size that
// differ from the Python names, and QUARNE_KW_FUNCTION can only reuse the C++ name.
extern PyMethodDef COLOR3DLUT_CHECK_SIZE_DEF;
extern PyMethodDef COLOR3DLUT_NEW_DEF;
extern PyMethodDef COLOR3DLUT_GENERATE_DEF;
extern PyMethodDef COLOR3DLUT_TRANSFORM_DEF;
extern PyMethodDef COLOR3DLUT_REPR_DEF;

// Each entry here describes the function of the same spelling, as CHOPS_ADD_DEF does chops_add. A
// new operation needs both a declaration here and a definition there; a declaration alone compiles
// and fails at link time once something uses it.
extern PyMethodDef CHOPS_ADD_DEF;
extern PyMethodDef CHOPS_SUBTRACT_DEF;
extern PyMethodDef CHOPS_MULTIPLY_DEF;
extern PyMethodDef CHOPS_SCREEN_DEF;
extern PyMethodDef CHOPS_DARKER_DEF;
extern PyMethodDef CHOPS_LIGHTER_DEF;
extern PyMethodDef CHOPS_DIFFERENCE_DEF;
extern PyMethodDef CHOPS_DUPLICATE_DEF;
extern PyMethodDef CHOPS_INVERT_DEF;
extern PyMethodDef CHOPS_ADD_MODULO_DEF;
extern PyMethodDef CHOPS_SUBTRACT_MODULO_DEF;
extern PyMethodDef CHOPS_CONSTANT_DEF;
extern PyMethodDef CHOPS_HARD_LIGHT_DEF;
extern PyMethodDef CHOPS_SOFT_LIGHT_DEF;
extern PyMethodDef CHOPS_OVERLAY_DEF;
extern PyMethodDef CHOPS_LOGICAL_AND_DEF;
extern PyMethodDef CHOPS_LOGICAL_OR_DEF;
extern PyMethodDef CHOPS_LOGICAL_XOR_DEF;
extern PyMethodDef CHOPS_OFFSET_DEF;

extern PyMethodDef ENABLE_BACKEND_DEF;
extern PyMethodDef DISABLE_BACKEND_DEF;
extern PyMethodDef AVAILABLE_BACKENDS_DEF;
extern PyMethodDef PARALLEL_FEATURE_ENABLED_DEF;
extern PyMethodDef ACTIVE_BACKENDS_DEF;
extern PyMethodDef BACKEND_ENABLED_DEF;
extern PyMethodDef SET_PIPELINE_TELEMETRY_DEF;
extern PyMethodDef TAKE_PIPELINE_TELEMETRY_DEF;
extern PyMethodDef TAKE_GPU_SHADER_COVERAGE_DEF;

// The colour and palette entries take their Python names straight from the C++ functions, so
// renaming such a function renames it for Python callers too.
extern PyMethodDef GETRGB_DEF;
extern PyMethodDef GETCOLOR_DEF;
extern PyMethodDef PALETTE_GETCOLOR_APPEND_DEF;
extern PyMethodDef PALETTE_GETCOLOR_VALIDATE_DEF;
extern PyMethodDef PALETTE_SAVE_TO_FILE_DEF;
extern PyMethodDef PALETTE_TO_TEXT_DEF;

extern PyMethodDef IMAGE_MERGE_DEF;
extern PyMethodDef IMAGE_BLEND_DEF;
extern PyMethodDef IMAGE_COMPOSITE_DEF;
extern PyMethodDef IMAGE_ALPHA_COMPOSITE_DEF;

extern PyMethodDef IMAGE_LINEAR_GRADIENT_DEF;
extern PyMethodDef IMAGE_RADIAL_GRADIENT_DEF;
extern PyMethodDef IMAGE_EFFECT_MANDELBROT_DEF;

extern PyMethodDef FROMARRAY_DEF;

extern PyMethodDef IMAGEFONT_NORMALIZE_LAYOUT_ENGINE_DEF;
extern PyMethodDef TRANSPOSED_FONT_BBOX_DEF;
extern PyMethodDef IMAGEFONT_NORMALIZE_BBOX_DEF;
extern PyMethodDef VALIDATE_TRANSPOSED_FONT_LENGTH_DEF;
extern PyMethodDef TRANSPOSED_FONT_ORIENTATION_DEF;

extern PyMethodDef TRANSPOSE_FROM_INT_DEF;
extern PyMethodDef IMAGING_CORE_TO_BYTES_DEF;
extern PyMethodDef EXIF_COMPAT_FIELDS_DEF;
extern PyMethodDef ALIGN_ROW_TO_32_DEF;
extern PyMethodDef KERNEL_VALIDATE_COEFFICIENTS_DEF;
extern PyMethodDef STAT_FROM_HISTOGRAM_DEF;

}  // namespace quarne_py
