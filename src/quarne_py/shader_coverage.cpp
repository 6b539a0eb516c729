// Module function that switches the process-wide GPU shader-dispatch
// coverage collector.
#include <array>

#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne_py/bindings.h"

namespace quarne_py {

namespace {

namespace gpu = quarne::compute::pool_gpu;

constexpr std::array<const char*, 1> ENABLED_NAMES = {"enabled"};
constexpr Params SET_COVERAGE_PARAMS = noted({"set_gpu_shader_coverage", ENABLED_NAMES, 1});

PyObject* set_gpu_shader_coverage(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  bool enabled = false;
  if (!match_args(args, kwargs, SET_COVERAGE_PARAMS, a) ||
      !arg_bool(a[0], SET_COVERAGE_PARAMS, "enabled", &enabled)) {
    return nullptr;
  }
  const bool was = gpu::GPU_SHADER_COVERAGE_ENABLED.exchange(enabled);
  // Switching off discards what was collected, even when it was already off;
  // a collector that was never made stays unmade.
  if (!enabled) {
    if (gpu::ShaderCoverage* coverage = gpu::GPU_SHADER_COVERAGE.get_if_created()) {
      std::lock_guard lock(coverage->mutex);
      coverage->records.clear();
    }
  }
  return PyBool_FromLong(was);
}

}  // namespace

PyMethodDef SET_GPU_SHADER_COVERAGE_DEF = {
    "set_gpu_shader_coverage", cfunc<set_gpu_shader_coverage>(), METH_VARARGS | METH_KEYWORDS,
    "set_gpu_shader_coverage(enabled)\n--\n\n"
    "Enable or disable the bounded GPU shader-dispatch coverage collector."};

}  // namespace quarne_py
