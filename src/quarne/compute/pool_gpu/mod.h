// The GPU pool. Without a device it refuses every operation; no device
// layer is built yet.
#pragma once
#include <span>

#include "quarne/compute/mod.h"

namespace quarne::compute::pool_gpu {

// Whether a GPU device was created and has not failed since.
bool gpu_device_usable();

class GpuPool final : public BackendImpl {
 public:
  Backend name() const override { return Backend::Gpu; }
  std::uint8_t priority() const override { return 100; }
  Result<bool> supports(const PipelineOp& op) const override;
  Result<raster::DynamicImage> execute_batch(std::span<const PipelineOp> ops,
                                             const raster::DynamicImage& image,
                                             const ModeText& mode) const override;
  Result<raster::DynamicImage> execute_batch_strict(std::span<const PipelineOp> ops,
                                                    const raster::DynamicImage& image,
                                                    const ModeText& mode) const override;
};

}  // namespace quarne::compute::pool_gpu
