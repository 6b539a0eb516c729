#include "quarne/compute/pool_simd/mod.h"

#include "common/format.h"
#include "quarne/compute/pool_simd/mode.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_simd {

bool simd_supports_for_image(const raster::DynamicImage&, const PipelineOp&, const ModeText&) {
  // No kernel exists yet, so no layout is handled exactly.
  return false;
}

const PipelineOp* first_unsupported_simd_op(const raster::DynamicImage& image,
                                            std::span<const PipelineOp> ops,
                                            const ModeText& mode) {
  ModeText tracked = simd_initial_mode(image, ops, mode);
  for (const PipelineOp& op : ops) {
    auto has = registry::simd_supports(op);
    if (!has || !*has || !simd_supports_for_image(image, op, tracked)) return &op;
    tracked = simd_mode_after_op(op, tracked);
  }
  return nullptr;
}

Result<bool> SimdPool::supports(const PipelineOp& op) const { return registry::simd_supports(op); }

Result<bool> SimdPool::supports_for_image(const PipelineOp& op, const raster::DynamicImage& image,
                                          const ModeText& mode) const {
  auto has = registry::simd_supports(op);
  if (!has) return fail(has.error());
  if (!*has) return false;
  return simd_supports_for_image(image, op, mode);
}

Result<raster::DynamicImage> SimdPool::execute_batch(std::span<const PipelineOp> ops,
                                                     const raster::DynamicImage& image,
                                                     const ModeText& mode) const {
  ModeText tracked = simd_initial_mode(image, ops, mode);
  for (const PipelineOp& op : ops) {
    if (!simd_supports_for_image(image, op, tracked)) {
      const std::string_view key = variant_key(op);
      record_pipeline_operation_unsupported(key);
      return fail(ZudError::not_implemented(
          common::format("SIMD does not support {} for the current image layout/mode", key)));
    }
    tracked = simd_mode_after_op(op, tracked);
  }
  return image.clone();
}

}  // namespace quarne::compute::pool_simd
