// Entry point of the extension module: multi-phase initialisation with one
// execution step, which installs the logging bridge and adds every exception,
// class and function in the fixed order of ATTRS.
#include <array>
#include <atomic>
#include <iterator>

#include "common/fork.h"
#include "common/parallel.h"
#include "quarne/compute/pool_gpu/exit_gate.h"
#include "quarne_py/bindings.h"
#include "quarne_py/errors.h"
#include "quarne_py/gpu_batch_error.h"
#include "quarne_py/image_object.h"
#include "quarne_py/log_bridge.h"
#include "quarne_py/test_hooks.h"

namespace quarne_py {

namespace {

// Makes one attribute: a new reference, or nullptr with an error set.
using MakeAttr = PyObject* (*)(PyObject* module);

template <PyObject* (*Get)()>
PyObject* exception(PyObject*) {
  return Py_XNewRef(Get());
}

template <PyObject* (*Get)(PyObject*)>
PyObject* type(PyObject* module) {
  return Py_XNewRef(Get(module));
}

// A built-in function bound to the module, so its __module__ is the module's name.
template <PyMethodDef* Def>
PyObject* function(PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCMethod_New(Def, module, name.get(), nullptr);
}

struct Attr {
  const char* name;
  MakeAttr make;  // nullptr: not built into this module yet, so not added
};

// Every attribute in order of addition; the order is visible in __all__.
// A class is added as type<&its_type_accessor>, a function as
// function<&its_PyMethodDef> (declared in bindings.h); nullptr leaves a name
// out until its binding exists.
constexpr Attr ATTRS[] = {
    {"DecompressionBombError", exception<&decompression_bomb_error_type>},
    {"Image", type<&image_type>},
    {"GpuBatchError", exception<&gpu_batch_error_type>},
    {"GpuBatchExecutor", type<&gpu_batch_executor_type>},
    {"GpuImage", type<&gpu_image_type>},
    {"ImagePointTransform", type<&point_transform_type>},
    {"Iterator", type<&iterator_type>},
    {"ImageDraw", type<&image_draw_type>},
    {"Outline", type<&outline_type>},
    {"ImageFont", type<&image_font_type>},
    {"ZudFont", type<&zud_font_type>},
    {"transposed_font_bbox", function<&TRANSPOSED_FONT_BBOX_DEF>},
    {"validate_transposed_font_length", function<&VALIDATE_TRANSPOSED_FONT_LENGTH_DEF>},
    {"transposed_font_orientation", function<&TRANSPOSED_FONT_ORIENTATION_DEF>},
    {"ops_autocontrast", function<&OPS_AUTOCONTRAST_DEF>},
    {"ops_equalize", function<&OPS_EQUALIZE_DEF>},
    {"ops_validate_deform_resample", function<&OPS_VALIDATE_DEFORM_RESAMPLE_DEF>},
    {"ops_invert", function<&OPS_INVERT_DEF>},
    {"ops_flip", function<&OPS_FLIP_DEF>},
    {"ops_mirror", function<&OPS_MIRROR_DEF>},
    {"ops_posterize", function<&OPS_POSTERIZE_DEF>},
    {"ops_solarize", function<&OPS_SOLARIZE_DEF>},
    {"ops_grayscale", function<&OPS_GRAYSCALE_DEF>},
    {"ops_colorize", function<&OPS_COLORIZE_DEF>},
    {"ops_contain", function<&OPS_CONTAIN_DEF>},
    {"ops_cover", function<&OPS_COVER_DEF>},
    {"ops_fit", function<&OPS_FIT_DEF>},
    {"ops_pad", function<&OPS_PAD_DEF>},
    {"ops_scale", function<&OPS_SCALE_DEF>},
    {"ops_expand", function<&OPS_EXPAND_DEF>},
    {"ops_crop_border", function<&OPS_CROP_BORDER_DEF>},
    {"ops_exif_transpose", function<&OPS_EXIF_TRANSPOSE_DEF>},
    {"chops_add", function<&CHOPS_ADD_DEF>},
    {"chops_subtract", function<&CHOPS_SUBTRACT_DEF>},
    {"chops_multiply", function<&CHOPS_MULTIPLY_DEF>},
    {"chops_screen", function<&CHOPS_SCREEN_DEF>},
    {"chops_darker", function<&CHOPS_DARKER_DEF>},
    {"chops_lighter", function<&CHOPS_LIGHTER_DEF>},
    {"chops_difference", function<&CHOPS_DIFFERENCE_DEF>},
    {"chops_duplicate", function<&CHOPS_DUPLICATE_DEF>},
    {"chops_invert", function<&CHOPS_INVERT_DEF>},
    {"chops_add_modulo", function<&CHOPS_ADD_MODULO_DEF>},
    {"chops_subtract_modulo", function<&CHOPS_SUBTRACT_MODULO_DEF>},
    {"chops_constant", function<&CHOPS_CONSTANT_DEF>},
    {"chops_hard_light", function<&CHOPS_HARD_LIGHT_DEF>},
    {"chops_soft_light", function<&CHOPS_SOFT_LIGHT_DEF>},
    {"chops_overlay", function<&CHOPS_OVERLAY_DEF>},
    {"chops_logical_and", function<&CHOPS_LOGICAL_AND_DEF>},
    {"chops_logical_or", function<&CHOPS_LOGICAL_OR_DEF>},
    {"chops_logical_xor", function<&CHOPS_LOGICAL_XOR_DEF>},
    {"chops_offset", function<&CHOPS_OFFSET_DEF>},
    {"getrgb", function<&GETRGB_DEF>},
    {"getcolor", function<&GETCOLOR_DEF>},
    {"palette_getcolor_append", function<&PALETTE_GETCOLOR_APPEND_DEF>},
    {"palette_getcolor_validate", function<&PALETTE_GETCOLOR_VALIDATE_DEF>},
    {"palette_save_to_file", function<&PALETTE_SAVE_TO_FILE_DEF>},
    {"palette_to_text", function<&PALETTE_TO_TEXT_DEF>},
    {"stat_from_histogram", function<&STAT_FROM_HISTOGRAM_DEF>},
    {"image_merge", function<&IMAGE_MERGE_DEF>},
    {"image_blend", function<&IMAGE_BLEND_DEF>},
    {"image_composite", function<&IMAGE_COMPOSITE_DEF>},
    {"image_alpha_composite", function<&IMAGE_ALPHA_COMPOSITE_DEF>},
    {"image_linear_gradient", function<&IMAGE_LINEAR_GRADIENT_DEF>},
    {"image_radial_gradient", function<&IMAGE_RADIAL_GRADIENT_DEF>},
    {"image_effect_mandelbrot", function<&IMAGE_EFFECT_MANDELBROT_DEF>},
    {"enable_backend", function<&ENABLE_BACKEND_DEF>},
    {"disable_backend", function<&DISABLE_BACKEND_DEF>},
    {"available_backends", function<&AVAILABLE_BACKENDS_DEF>},
    {"parallel_feature_enabled", function<&PARALLEL_FEATURE_ENABLED_DEF>},
    {"active_backends", function<&ACTIVE_BACKENDS_DEF>},
    {"backend_enabled", function<&BACKEND_ENABLED_DEF>},
    {"set_pipeline_telemetry", function<&SET_PIPELINE_TELEMETRY_DEF>},
    {"take_pipeline_telemetry", function<&TAKE_PIPELINE_TELEMETRY_DEF>},
    {"set_gpu_shader_coverage", function<&SET_GPU_SHADER_COVERAGE_DEF>},
    {"take_gpu_shader_coverage", function<&TAKE_GPU_SHADER_COVERAGE_DEF>},
    {"color3dlut_check_size", function<&COLOR3DLUT_CHECK_SIZE_DEF>},
    {"color3dlut_new", function<&COLOR3DLUT_NEW_DEF>},
    {"color3dlut_generate", function<&COLOR3DLUT_GENERATE_DEF>},
    {"color3dlut_transform", function<&COLOR3DLUT_TRANSFORM_DEF>},
    {"color3dlut_repr", function<&COLOR3DLUT_REPR_DEF>},
    {"kernel_validate_coefficients", function<&KERNEL_VALIDATE_COEFFICIENTS_DEF>},
    {"align_row_to_32", function<&ALIGN_ROW_TO_32_DEF>},
    {"fromarray", function<&FROMARRAY_DEF>},
    {"imaging_core_to_bytes", function<&IMAGING_CORE_TO_BYTES_DEF>},
    {"exif_compat_fields", function<&EXIF_COMPAT_FIELDS_DEF>},
    {"imagefont_normalize_bbox", function<&IMAGEFONT_NORMALIZE_BBOX_DEF>},
    {"imagefont_normalize_layout_engine", function<&IMAGEFONT_NORMALIZE_LAYOUT_ENGINE_DEF>},
    {"transpose_from_int", function<&TRANSPOSE_FROM_INT_DEF>},
};
static_assert(std::size(ATTRS) == 88, "11 exceptions and classes, then 77 functions");

// Appends the name to __all__ (made on the first addition), then sets it.
bool add_attr(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  Ref r = Ref::steal(PyObject_CallMethod(all.get(), "append", "s", name));
  if (!r) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

// From the interpreter's exit on, the worker pool's bands run on the thread
// that asks and pipeline batches on the host: the runtime's exit handlers
// tear the pool's scheduler and the GPU drivers down while daemon threads
// may still be inside the module.
PyObject* pool_at_exit(PyObject*, PyObject*) {
  common::parallel::serial_from_now_on();
  quarne::compute::pool_gpu::stop_new_gpu_batches();
  Py_RETURN_NONE;
}

PyMethodDef g_pool_at_exit_def = {"_pool_at_exit", cfunc<pool_at_exit>(), METH_NOARGS, nullptr};

// Where the fork handlers may not register the child's early exit, the
// interpreter's forks register it here, before they fork.
PyObject* before_fork(PyObject*, PyObject*) {
  common::before_interpreter_fork();
  Py_RETURN_NONE;
}

PyMethodDef g_before_fork_def = {"_before_fork", cfunc<before_fork>(), METH_NOARGS, nullptr};

// The interpreter calls this at the very end of its finalization, just
// before the C library's exit handlers: the device work still under way
// then ends within a short wait, or the process leaves without the
// drivers' handlers, which must not meet it.
void finish_at_exit() { quarne::compute::pool_gpu::finish_gpu_work_before_exit(); }

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_BadArgument();
    return -1;
  }
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) {
    std::string text;
    take_error(&text);
    PyErr_Format(PyExc_ImportError, "Failed to initialize python logging: %s", text.c_str());
    return -1;
  }
  if (!log_bridge::install(logging.get())) return -1;
  if (!register_at_exit(&g_pool_at_exit_def)) return -1;
  if (!register_before_fork(&g_before_fork_def)) return -1;
  // Once per process. Should the interpreter's short list be full, the exit
  // does not wait, as without this.
  static constinit std::atomic<bool> finish_registered{false};
  if (!finish_registered.exchange(true)) (void)Py_AtExit(finish_at_exit);

  for (const Attr& a : ATTRS) {
    if (!a.make) continue;
    Ref value = Ref::steal(a.make(module));
    if (!value || !add_attr(module, a.name, value.get())) return -1;
  }
  if (!register_gpu_batch_error_pickling(module)) return -1;
  if (!add_test_hooks(module)) return -1;
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, slot<exec_module>()},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_core_parallel",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace quarne_py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core_parallel() {
  return PyModuleDef_Init(&quarne_py::g_module);
}
