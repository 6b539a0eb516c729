// The CPU reference pool: every operation runs through its registry CPU entry.
#pragma once
#include <span>

#include "quarne/compute/mod.h"

namespace quarne::compute::pool_cpu {

// Runs ops in order on image (only read) through the registry CPU entries,
// one telemetry record per operation and one resource record per batch.
Result<raster::DynamicImage> execute_cpu_batch(std::span<const PipelineOp> ops,
                                               const raster::DynamicImage& image,
                                               const ModeText& mode);

class CpuPool final : public BackendImpl {
 public:
  Backend name() const override { return Backend::Cpu; }
  std::uint8_t priority() const override { return 0; }
  Result<bool> supports(const PipelineOp& op) const override;
  Result<raster::DynamicImage> execute_batch(std::span<const PipelineOp> ops,
                                             const raster::DynamicImage& image,
                                             const ModeText& mode) const override {
    return execute_cpu_batch(ops, image, mode);
  }
};

}  // namespace quarne::compute::pool_cpu
