#include "quarne/compute/pool_gpu/mod.h"

#include "common/format.h"
#include "quarne/compute/registry.h"

namespace quarne::compute::pool_gpu {

bool gpu_device_usable() { return false; }

Result<bool> GpuPool::supports(const PipelineOp& op) const {
  if (!gpu_device_usable()) return false;
  return registry::gpu_supports(op);
}

namespace {
Result<raster::DynamicImage> no_device(std::span<const PipelineOp> ops) {
  const std::string_view key = ops.empty() ? std::string_view{} : variant_key(ops.front());
  return fail(ZudError::not_implemented(common::format("GPU does not support {}", key)));
}
}  // namespace

Result<raster::DynamicImage> GpuPool::execute_batch(std::span<const PipelineOp> ops,
                                                    const raster::DynamicImage&,
                                                    const ModeText&) const {
  return no_device(ops);
}

Result<raster::DynamicImage> GpuPool::execute_batch_strict(std::span<const PipelineOp> ops,
                                                           const raster::DynamicImage&,
                                                           const ModeText&) const {
  return no_device(ops);
}

}  // namespace quarne::compute::pool_gpu
