#include "quarne/compute/pool_gpu/mod.h"

#include "common/format.h"
#include "quarne/compute/pool_gpu/device.h"

namespace quarne::compute::pool_gpu {

Result<GpuInner*> GpuPool::ensure_init() { return gpu_cell().get(); }

Result<bool> GpuPool::supports(const PipelineOp&) const {
  const bool was_ready = gpu_cell().filled();
  auto inner = ensure_init();
  if (!inner) return false;
  // A device made by this very call cannot have failed yet.
  if (was_ready && (*inner)->failure_detail()) return false;
  // No operation has a GPU road yet.
  return false;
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
