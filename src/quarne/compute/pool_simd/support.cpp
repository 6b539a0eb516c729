/*
 * Decides in two gates whether an operation may run here: the registry must report support, where
 * a failed lookup counts as no, and then the operation's table row must exist and accept the image
 * and mode.
 */
#include "quarne/compute/pool_simd/support.h"

#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/registry.h"

namespace quarne::compute::pool_simd {

bool simd_supports_for_image(const raster::DynamicImage& image, const PipelineOp& op,
                             const ModeText& mode) {
  const auto has = registry::simd_supports(op);
  if (!has || !*has) return false;
  return simd_supports_row(image, op, mode);
}

bool simd_supports_row(const raster::DynamicImage& image, const PipelineOp& op,
                       const ModeText& mode) {
  const SimdOp* row = simd_op(op.kind());
  return row != nullptr && row->image_rule(image, op, mode);
}

}  // namespace quarne::compute::pool_simd
