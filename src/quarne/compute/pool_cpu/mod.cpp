/*
 * Connects the CPU pool to its two collaborators: the registry answers whether an operation is
 * supported, and the fused batch executor receives the operations, image and mode unchanged.
 */
#include "quarne/compute/pool_cpu/mod.h"

#include "quarne/compute/pool_cpu/batch.h"
#include "quarne/compute/registry.h"

namespace quarne::compute::pool_cpu {

Result<bool> CpuPool::supports(const PipelineOp& op) const { return registry::cpu_supports(op); }

Result<raster::DynamicImage> execute_cpu_batch(std::span<const PipelineOp> ops,
                                               const raster::DynamicImage& image,
                                               const ModeText& mode) {
  return execute_fused_batch(ops, image, mode);
}

}  // namespace quarne::compute::pool_cpu
