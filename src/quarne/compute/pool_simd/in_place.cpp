/*
 * Looks the operation up in the SIMD table, whose row holds both the rule for running in place and
 * the kernel. in_place_step passes that kernel to in_place_step_with, which returns the image to
 * the batch only once the kernel has applied the operation.
 */
#include "quarne/compute/pool_simd/in_place.h"

#include "quarne/compute/pool_simd/op_table.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;

bool simd_in_place_eligible(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const SimdOp* row = simd_op(op.kind());
  return row != nullptr && row->in_place_rule != nullptr && row->in_place_rule(image, op, mode);
}

Result<bool> simd_execute_in_place(DynamicImage& image, const PipelineOp& op,
                                   const ModeText& mode) {
  const SimdOp* row = simd_op(op.kind());
  // An operation without an in-place kernel counts as declined, not as an error.
  if (row == nullptr || row->in_place == nullptr) return false;
  return row->in_place(image, op, mode);
}

Result<void> in_place_step(BatchState& batch, const PipelineOp& op) {
  return in_place_step_with(batch, op, [&](DynamicImage& image) {
    return simd_execute_in_place(image, op, batch.tracked());
  });
}

}  // namespace quarne::compute::pool_simd
