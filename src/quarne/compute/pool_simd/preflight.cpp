/*
 * Predicts from shape alone which operation of a batch the SIMD back end would turn down. Each
 * step tests one operation against the current shape and tracked mode, then advances both, so a
 * later operation is judged by what the earlier ones leave behind. The walk covers just the
 * leading operations that have an adapter, and its end index is also an index into the caller's
 * span.
 */
#include "quarne/compute/pool_simd/preflight.h"

#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/tracked_mode.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_simd {

bool simd_supports_for_shape(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const SimdOp* row = simd_op(op.kind());
  return row != nullptr && row->shape_rule(s, op, mode);
}

std::optional<SimdShape> simd_shape_after_op(const SimdShape& s, const PipelineOp& op) {
  const SimdOp* row = simd_op(op.kind());
  if (row == nullptr || row->after == nullptr) return s;
  return row->after(s, op);
}

ShapeWalkEnd simd_shape_walk(SimdShape shape, ModeText tracked, std::span<const PipelineOp> ops) {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!simd_supports_for_shape(shape, ops[i], tracked)) return {ShapeWalkEnd::Kind::Refused, i};
    const auto next = simd_shape_after_op(shape, ops[i]);
    if (!next) return {ShapeWalkEnd::Kind::Stopped, i};
    shape = *next;
    tracked = tracked_mode_after_op(ops[i], tracked);
  }
  return {ShapeWalkEnd::Kind::Through, ops.size()};
}

const PipelineOp* first_unsupported_simd_op(const raster::DynamicImage& image,
                                            std::span<const PipelineOp> ops,
                                            const ModeText& mode) {
  // The walk asks the registry before each rule; the first key without an
  // adapter is the answer when the walk gets that far.
  std::size_t adapters = 0;
  while (adapters < ops.size()) {
    const auto has = registry::simd_supports(ops[adapters]);
    if (!has || !*has) break;
    ++adapters;
  }
  const ShapeWalkEnd end = simd_shape_walk(shape_of(image), initial_tracked_mode(image, ops, mode),
                                           ops.first(adapters));
  if (end.kind == ShapeWalkEnd::Kind::Refused) return &ops[end.index];
  // After Stopped the rest is unjudged, so a missing adapter further on goes unreported. With 5
  // operations and adapters for the first 3, a walk that ends Through returns &ops[3].
  if (end.kind == ShapeWalkEnd::Kind::Stopped || adapters == ops.size()) return nullptr;
  return &ops[adapters];
}

}  // namespace quarne::compute::pool_simd
