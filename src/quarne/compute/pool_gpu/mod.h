// The GPU pool. It creates the process's device on first use; until the
// first operation road lands it admits nothing, so routing passes on to the
// next pool with or without a device.
#pragma once
#include <span>

#include "quarne/compute/mod.h"

namespace quarne::compute::pool_gpu {

class GpuInner;

class GpuPool final : public BackendImpl {
 public:
  Backend name() const override { return Backend::Gpu; }
  std::uint8_t priority() const override { return 100; }
  Result<bool> supports(const PipelineOp& op) const override;
  // The device, made once for the process, or a copy of its creation error.
  static Result<GpuInner*> ensure_init();
  Result<raster::DynamicImage> execute_batch(std::span<const PipelineOp> ops,
                                             const raster::DynamicImage& image,
                                             const ModeText& mode) const override;
  Result<raster::DynamicImage> execute_batch_strict(std::span<const PipelineOp> ops,
                                                    const raster::DynamicImage& image,
                                                    const ModeText& mode) const override;
};

}  // namespace quarne::compute::pool_gpu
