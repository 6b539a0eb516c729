// Entry point of the extension module: multi-phase initialisation with one
// execution step, which installs the logging bridge and adds every exception,
// class and function in the fixed order of ATTRS.
#include <array>
#include <iterator>

#include "quarne_py/bindings.h"
#include "quarne_py/errors.h"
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
    {"GpuBatchExecutor", nullptr},
    {"GpuImage", nullptr},
    {"ImagePointTransform", type<&point_transform_type>},
    {"Iterator", type<&iterator_type>},
    {"ImageDraw", nullptr},
    {"Outline", nullptr},
    {"ImageFont", nullptr},
    {"ZudFont", nullptr},
    {"transposed_font_bbox", nullptr},
    {"validate_transposed_font_length", nullptr},
    {"transposed_font_orientation", nullptr},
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
    {"chops_add", nullptr},
    {"chops_subtract", nullptr},
    {"chops_multiply", nullptr},
    {"chops_screen", nullptr},
    {"chops_darker", nullptr},
    {"chops_lighter", nullptr},
    {"chops_difference", nullptr},
    {"chops_duplicate", nullptr},
    {"chops_invert", nullptr},
    {"chops_add_modulo", nullptr},
    {"chops_subtract_modulo", nullptr},
    {"chops_constant", nullptr},
    {"chops_hard_light", nullptr},
    {"chops_soft_light", nullptr},
    {"chops_overlay", nullptr},
    {"chops_logical_and", nullptr},
    {"chops_logical_or", nullptr},
    {"chops_logical_xor", nullptr},
    {"chops_offset", nullptr},
    {"getrgb", nullptr},
    {"getcolor", nullptr},
    {"palette_getcolor_append", nullptr},
    {"palette_getcolor_validate", nullptr},
    {"palette_save_to_file", nullptr},
    {"palette_to_text", nullptr},
    {"stat_from_histogram", nullptr},
    {"image_merge", nullptr},
    {"image_blend", nullptr},
    {"image_composite", nullptr},
    {"image_alpha_composite", nullptr},
    {"image_linear_gradient", nullptr},
    {"image_radial_gradient", nullptr},
    {"image_effect_mandelbrot", nullptr},
    {"enable_backend", nullptr},
    {"disable_backend", nullptr},
    {"available_backends", nullptr},
    {"parallel_feature_enabled", nullptr},
    {"active_backends", nullptr},
    {"backend_enabled", nullptr},
    {"set_pipeline_telemetry", nullptr},
    {"take_pipeline_telemetry", nullptr},
    {"set_gpu_shader_coverage", function<&SET_GPU_SHADER_COVERAGE_DEF>},
    {"take_gpu_shader_coverage", nullptr},
    {"color3dlut_check_size", function<&COLOR3DLUT_CHECK_SIZE_DEF>},
    {"color3dlut_new", function<&COLOR3DLUT_NEW_DEF>},
    {"color3dlut_generate", function<&COLOR3DLUT_GENERATE_DEF>},
    {"color3dlut_transform", function<&COLOR3DLUT_TRANSFORM_DEF>},
    {"color3dlut_repr", function<&COLOR3DLUT_REPR_DEF>},
    {"kernel_validate_coefficients", nullptr},
    {"align_row_to_32", nullptr},
    {"fromarray", nullptr},
    {"imaging_core_to_bytes", nullptr},
    {"exif_compat_fields", nullptr},
    {"imagefont_normalize_bbox", nullptr},
    {"imagefont_normalize_layout_engine", nullptr},
    {"transpose_from_int", nullptr},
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

  for (const Attr& a : ATTRS) {
    if (!a.make) continue;
    Ref value = Ref::steal(a.make(module));
    if (!value || !add_attr(module, a.name, value.get())) return -1;
  }
  if (!add_test_hooks(module)) return -1;
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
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
