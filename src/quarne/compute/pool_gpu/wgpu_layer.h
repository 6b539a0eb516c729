// The real GPU layer: the run-time loaded library behind the layer interface.
#pragma once
#include <memory>
#include <string>

#include "quarne/compute/pool_gpu/layer.h"

namespace quarne::compute::pool_gpu {

struct InstanceOrError {
  std::unique_ptr<GpuInstance> instance;
  std::string error;  // why the library could not be used
};

// An instance of the loaded library, configured from its standard
// environment variables (WGPU_BACKEND, WGPU_GLES_MINOR_VERSION and the
// instance flags WGPU_DEBUG, WGPU_VALIDATION, ...).
InstanceOrError open_wgpu_instance();

}  // namespace quarne::compute::pool_gpu
