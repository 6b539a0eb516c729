// The GPU pool. It creates the process's device on first use and admits
// the operations of the single-chunk road; routing passes everything else,
// and every batch without a device, on to the next pool.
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
  // A batch the road cannot take runs on the host, and the telemetry names
  // the host and the reason; a device error ends an admitted batch.
  Result<raster::DynamicImage> execute_batch(std::span<const PipelineOp> ops,
                                             const raster::DynamicImage& image,
                                             const ModeText& mode) const override;
  // As execute_batch for a batch that asked for the GPU: a host result's
  // reason says that the host kept control.
  Result<raster::DynamicImage> execute_batch_strict(std::span<const PipelineOp> ops,
                                                    const raster::DynamicImage& image,
                                                    const ModeText& mode) const override;
};

}  // namespace quarne::compute::pool_gpu
