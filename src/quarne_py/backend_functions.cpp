// Module functions that show and switch the active compute back ends, hand
// out the calling thread's pipeline telemetry and the process's shader
// coverage; and the Image method lock_active_backend.
#include "quarne_py/backend_functions.h"

#include <array>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/no_destructor.h"
#include "quarne/compute/backend.h"
#include "quarne/compute/mod.h"
#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/mod.h"
#include "quarne/compute/pool_gpu/wgpu_api.h"
#include "quarne/compute/telemetry.h"
#include "quarne_py/bindings.h"
#include "quarne_py/errors.h"
#include "quarne_py/gpu_library.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"

namespace quarne_py {

namespace {

using quarne::Backend;
namespace compute = quarne::compute;
namespace gpu = quarne::compute::pool_gpu;

constexpr std::array<const char*, 1> NAME_NAMES = {"name"};
constexpr Params ENABLE_PARAMS = noted({"enable_backend", NAME_NAMES, 1});
constexpr Params DISABLE_PARAMS = noted({"disable_backend", NAME_NAMES, 1});
constexpr Params ENABLED_PARAMS = noted({"backend_enabled", NAME_NAMES, 1});

enum class Edit { Insert, Remove, Test };

// The reasons logged so far, made at load; the interpreter lock guards it.
common::NoDestructor<std::set<std::string>> told;

// Logs the reason the GPU was not switched on, once per process and reason.
void warn_once(const std::string& reason) {
  // insert reports true only for a reason not yet in the set, so repeated attempts that fail for
  // the same reason log one line.
  if (told->insert(reason).second) ZLOG(Warn, "compute::gpu", reason);
}

// Shared body of the enable, disable and test functions. The result depends on the edit: Insert
// gives true once the back end is on, Remove gives whether it had been on, and Test changes
// nothing. An unknown name raises for all three.
PyObject* edit_active(const Params& p, Edit edit, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::string name;
  if (!match_args(args, kwargs, p, a) || !image_io::arg_str(a[0], p, "name", &name)) {
    return nullptr;
  }
  auto backend = Backend::parse_or_error(name);
  if (!backend) return raise_error(std::move(backend.error()));
  // A GPU that can take no work is not switched on: the caller learns at
  // once that everything would run on the CPU, and the log says why. Making
  // the device may wait for another thread's attempt, so the lock is
  // released.
  if (edit == Edit::Insert && *backend == Backend::Gpu) {
    // Runs before the probe and with the interpreter lock held. A false return goes straight out
    // as nullptr, so an exception must be set by then.
    if (!locate_gpu_library()) return nullptr;
    // A value is the reason the GPU cannot be used; no value means it can.
    if (auto why = without_gil([] { return gpu::GpuPool::why_unavailable(); })) {
      warn_once(*why);
      Py_RETURN_FALSE;
    }
  }
  bool result = false;
  {
    // Taken only after the GPU probe, so a slow device start does not hold up other users of the
    // active set.
    auto guard = compute::active_lock();
    if (!guard) return raise_error(std::move(guard.error()));
    auto& set = guard->set();
    switch (edit) {
      // True whenever the back end is on afterwards, so a caller can tell
      // "already on" from "cannot be used".
      case Edit::Insert:
        set.insert(*backend);
        result = true;
        break;
      // erase returns the number of elements removed, so a back end that was already off gives
      // false without an error.
      case Edit::Remove: result = set.erase(*backend) > 0; break;
      case Edit::Test: result = set.contains(*backend); break;
    }
  }
  return PyBool_FromLong(result);
}

PyObject* enable_backend(PyObject*, PyObject* args, PyObject* kwargs) {
  return edit_active(ENABLE_PARAMS, Edit::Insert, args, kwargs);
}
PyObject* disable_backend(PyObject*, PyObject* args, PyObject* kwargs) {
  return edit_active(DISABLE_PARAMS, Edit::Remove, args, kwargs);
}
PyObject* backend_enabled(PyObject*, PyObject* args, PyObject* kwargs) {
  return edit_active(ENABLED_PARAMS, Edit::Test, args, kwargs);
}

PyObject* names_list(const std::vector<Backend>& backends) {
  // The list starts with empty slots. PyList_SET_ITEM takes over each new string without releasing
  // an old value, which suits slots filled once; if a string fails, dropping the part-filled list
  // frees the earlier ones.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(backends.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < backends.size(); ++i) {
    PyObject* s = to_str(backends[i].lower_name());
    if (!s) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

PyObject* active_backends(PyObject*, PyObject*) {
  auto active = compute::active_backends();
  if (!active) return raise_error(std::move(active.error()));
  return names_list(*active);
}

// Lists what the build contains, not what can run: the GPU is named here even if no adapter is
// present, which only enable_backend finds out.
PyObject* available_backends(PyObject*, PyObject*) {
  std::vector<Backend> names;
  for (const compute::BackendImpl* pool : compute::pools()) {
    // A build without the GPU layer's headers has no GPU back end in it.
    if (pool->name() == Backend::Gpu && !gpu::wgpu_layer_built()) continue;
    names.push_back(pool->name());
  }
  return names_list(names);
}

PyObject* parallel_feature_enabled(PyObject*, PyObject*) { Py_RETURN_TRUE; }

constexpr std::array<const char*, 1> ENABLED_NAMES = {"enabled"};
constexpr Params SET_TELEMETRY_PARAMS = noted({"set_pipeline_telemetry", ENABLED_NAMES, 1});

PyObject* set_pipeline_telemetry(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  bool enabled = false;
  if (!match_args(args, kwargs, SET_TELEMETRY_PARAMS, a) ||
      !arg_bool(a[0], SET_TELEMETRY_PARAMS, "enabled", &enabled)) {
    return nullptr;
  }
  return PyBool_FromLong(compute::set_pipeline_telemetry(enabled));
}

// Sets d[key] = value, taking the new reference `value`.
bool put(PyObject* d, const char* key, PyObject* value) {
  // A null value means that its conversion failed with an exception set. Accepting it here lets
  // callers nest the conversion in the call and test once. PyDict_SetItemString adds its own
  // reference, so the one taken over is dropped on return.
  Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

PyObject* counter(quarne::Counter c) { return PyLong_FromUnsignedLongLong(c); }

PyObject* operations_list(const std::vector<compute::OperationTelemetry>& ops) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& o : ops) {
    Ref d = Ref::steal(PyDict_New());
    // The chain stops at the first failure, so no later conversion runs with an exception pending.
    // The Ref objects then release the unfinished dict and the list.
    if (!d || !put(d.get(), "operation", to_str(o.operation)) ||
        !put(d.get(), "path", to_str(o.path)) ||
        !put(d.get(), "vector_block_count", counter(o.vector_block_count)) ||
        !put(d.get(), "scalar_tail_count", counter(o.scalar_tail_count)) ||
        !put(d.get(), "mode_conversion_count", counter(o.mode_conversion_count)) ||
        !put(d.get(), "handoff_count", counter(o.handoff_count)) ||
        PyList_Append(list.get(), d.get()) < 0) {
      return nullptr;
    }
  }
  return list.release();
}

// Gives None when no resource record exists, so a caller can tell that from a record whose
// counters are 0.
PyObject* resource_dict(const std::optional<compute::ResourceTelemetry>& r) {
  if (!r) Py_RETURN_NONE;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [key, value] : r->exported()) {
    // c_str() supplies the terminated key that put needs; the temporary string lives until the
    // call has returned.
    if (!put(d.get(), std::string(key).c_str(), counter(value))) return nullptr;
  }
  return d.release();
}

PyObject* optional_name(const std::optional<Backend>& b) {
  if (!b) Py_RETURN_NONE;
  return to_str(b->lower_name());
}

// Taking empties the telemetry, so a second call with no work in between returns None. Otherwise
// the dict has one of two shapes: with a pipeline record it holds all the keys, without one only
// operation_telemetry.
PyObject* take_pipeline_telemetry(PyObject*, PyObject*) {
  compute::TakenTelemetry taken = compute::take_pipeline_telemetry();
  if (taken.empty()) Py_RETURN_NONE;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (const auto& p = taken.pipeline) {
    if (!put(d.get(), "requested_backend", optional_name(p->requested_backend)) ||
        !put(d.get(), "actual_backend", to_str(p->actual_backend.lower_name())) ||
        !put(d.get(), "operation_count", counter(p->operation_count)) ||
        !put(d.get(), "route_ns", counter(p->route_ns)) ||
        !put(d.get(), "validation_ns", counter(p->validation_ns)) ||
        !put(d.get(), "backend_ns", counter(p->backend_ns)) ||
        !put(d.get(), "dispatch_count",
             p->dispatch_count ? counter(*p->dispatch_count) : Py_NewRef(Py_None)) ||
        !put(d.get(), "fallback_reason",
             p->fallback_reason ? to_str(*p->fallback_reason) : Py_NewRef(Py_None)) ||
        !put(d.get(), "resize_coeff_cache_hits", counter(p->resize_coeff_cache_hits)) ||
        !put(d.get(), "resize_coeff_cache_misses", counter(p->resize_coeff_cache_misses)) ||
        !put(d.get(), "operation_telemetry", operations_list(taken.operations)) ||
        !put(d.get(), "resource", resource_dict(p->resource))) {
      return nullptr;
    }
  } else if (!put(d.get(), "operation_telemetry", operations_list(taken.operations))) {
    return nullptr;
  }
  return d.release();
}

// The entries are copied out and turned into Python objects first; only a
// complete result takes them out of the collector, so a failure (memory)
// loses nothing. Dispatches counted meanwhile stay for the next call.
PyObject* take_gpu_shader_coverage(PyObject*, PyObject*) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // Asks for the collector without creating it; if there is none, the answer is an empty list.
  gpu::ShaderCoverage* coverage = gpu::GPU_SHADER_COVERAGE.get_if_created();
  if (!coverage) return list.release();
  // Only the map copy happens under the mutex. Making Python objects can run other Python code or
  // let another thread in, which must not happen while the mutex is held.
  gpu::ShaderCoverageMap snapshot;
  {
    std::lock_guard lock(coverage->mutex);
    snapshot = coverage->records;
  }
  for (const auto& [key, counts] : snapshot) {
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), "variant_name", to_str(key.first)) ||
        !put(d.get(), "shader_file", to_str(key.second)) ||
        !put(d.get(), "dispatches", counter(counts.dispatches)) ||
        !put(d.get(), "workgroups", counter(counts.workgroups)) ||
        PyList_Append(list.get(), d.get()) < 0) {
      return nullptr;
    }
  }
  // The list is complete and no Python call that can fail follows, so the reported counts can now
  // be removed.
  std::lock_guard lock(coverage->mutex);
  for (const auto& [key, counts] : snapshot) {
    // The entry is looked up again because another call may have taken it since the snapshot.
    auto it = coverage->records.find(key);
    if (it == coverage->records.end()) continue;
    // Subtracts what was reported instead of clearing: with 5 in the snapshot and 7 now, 2 remain
    // for the next call. The min keeps the unsigned count from wrapping when another call has
    // already lowered it.
    it->second.dispatches -= std::min(it->second.dispatches, counts.dispatches);
    it->second.workgroups -= std::min(it->second.workgroups, counts.workgroups);
    // An entry at zero is removed so that the next call does not list a shader that has not run
    // since. The loop walks the snapshot, so erasing from records does not disturb it.
    if (it->second.dispatches == 0 && it->second.workgroups == 0) coverage->records.erase(it);
  }
  return list.release();
}

}  // namespace

namespace backend_functions {

constexpr Params LOCK_PARAMS = {"lock_active_backend", {}, 0};

// Returns a new image and puts the lock on that copy, not on self. The copy is locked only when
// exactly one back end is active; with none or several it is returned as cloned, since there is no
// single choice to fix.
PyObject* lock_active_backend(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!match_args(args, kwargs, LOCK_PARAMS, nullptr)) return nullptr;
  PyImage* o = as_image(self);
  // Must be obtained before o->image is read, and lasts until the function returns, so it covers
  // the clone and the wrapping.
  SharedHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  auto active = compute::active_backends();
  if (!active) return raise_error(std::move(active.error()));
  quarne::Image copy = o->image.clone();
  if (active->size() == 1) {
    const Backend only = active->front();
    const quarne::PipelineData* node = copy.pipeline();
    // Skips the recursive lock when the copy's pipeline already names this back end. An image
    // without a pipeline has a null node and still goes through the lock call.
    if (!(node && node->backend == only)) copy.lock_backend_recursive(only);
  }
  return wrap_image(std::move(copy));
}

}  // namespace backend_functions

// fname serves both as the C++ function and, as text, as the name Python sees, so renaming the
// function renames the Python API. In the doc strings the first line and the "--" after it are
// read by Python as the signature; changing that form loses it from introspection.
#define QUARNE_FN(DEF, fname, flags, doc) PyMethodDef DEF = {#fname, cfunc<fname>(), flags, doc}
// The flags must agree with the function's parameters: these functions receive args and kwargs,
// while the METH_NOARGS ones have two parameters and ignore both.
constexpr int KW = METH_VARARGS | METH_KEYWORDS;

QUARNE_FN(ENABLE_BACKEND_DEF, enable_backend, KW,
          "enable_backend(name)\n--\n\n"
          "Enable a backend route for future automatic image routing.\n\n"
          "Returns true when the backend is active after the call (also when it already was);\n"
          "false only when it cannot be used (the GPU without a library or adapter, with the\n"
          "reason in a warning on the compute.gpu logger).");
QUARNE_FN(DISABLE_BACKEND_DEF, disable_backend, KW,
          "disable_backend(name)\n--\n\n"
          "Deactivate a compute backend. Returns true if it was active.");
QUARNE_FN(BACKEND_ENABLED_DEF, backend_enabled, KW,
          "backend_enabled(name)\n--\n\nCheck if a specific backend is active.");
// The order is the one compute::active_backends gives; names_list keeps it.
QUARNE_FN(ACTIVE_BACKENDS_DEF, active_backends, METH_NOARGS,
          "active_backends()\n--\n\nList currently active backends (priority order).");
QUARNE_FN(AVAILABLE_BACKENDS_DEF, available_backends, METH_NOARGS,
          "available_backends()\n--\n\nList backend implementations compiled into this extension.");
QUARNE_FN(PARALLEL_FEATURE_ENABLED_DEF, parallel_feature_enabled, METH_NOARGS,
          "parallel_feature_enabled()\n--\n\n"
          "Report whether the extension was built with its opt-in data-parallel thread-pool "
          "feature.");
QUARNE_FN(SET_PIPELINE_TELEMETRY_DEF, set_pipeline_telemetry, KW,
          "set_pipeline_telemetry(enabled)\n--\n\n"
          "Enable or disable bounded image-pipeline execution telemetry.");
QUARNE_FN(TAKE_PIPELINE_TELEMETRY_DEF, take_pipeline_telemetry, METH_NOARGS,
          "take_pipeline_telemetry()\n--\n\n");
QUARNE_FN(TAKE_GPU_SHADER_COVERAGE_DEF, take_gpu_shader_coverage, METH_NOARGS,
          "take_gpu_shader_coverage()\n--\n\n"
          "Take the embedded WGSL shader variants that actually dispatched in this\n"
          "process. This reports shader execution coverage; source line and branch\n"
          "coverage require a separate WGSL instrumentation pass.");
#undef QUARNE_FN

}  // namespace quarne_py
