// The shape-only support contract: before an explicitly requested SIMD batch
// runs, walk its operations once from the source's storage, size and mode,
// following how each changes them, and name the first the back end would
// refuse. Buffer-length tests become overflow-tested products of dimensions.
#pragma once
#include <span>

#include "quarne/compute/pool_simd/shape.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_simd {

// The first operation of ops the SIMD back end would refuse, or null. Null
// is no promise: the batch still tests every operation on the real image.
const PipelineOp* first_unsupported_simd_op(const raster::DynamicImage& image,
                                            std::span<const PipelineOp> ops,
                                            const ModeText& mode);

// How a walk of the shape rules ended: at a refused operation, after an
// operation whose shape it cannot follow, or through the last operation.
struct ShapeWalkEnd {
  enum class Kind : std::uint8_t { Refused, Stopped, Through } kind = Kind::Through;
  std::size_t index = 0;  // the refused or stopping operation
};
ShapeWalkEnd simd_shape_walk(SimdShape shape, ModeText tracked, std::span<const PipelineOp> ops);

// The shape rule of one operation: its own row's where it has one.
bool simd_supports_for_shape(const SimdShape& shape, const PipelineOp& op, const ModeText& mode);

// The shape after an accepted operation, or none when the walk cannot follow it.
std::optional<SimdShape> simd_shape_after_op(const SimdShape& shape, const PipelineOp& op);

}  // namespace quarne::compute::pool_simd
