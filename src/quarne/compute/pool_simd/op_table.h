// What the vectorised back end knows about one operation, written once beside
// the kernels of its family: the copying entry and the two rules guarding it,
// and the in-place kernel with its rule where the operation has one.
// The image rule decides on a concrete image and tracked mode; the shape rule
// decides ahead of a batch from size, storage kind and mode alone, and must
// accept whatever the image rule accepts on an image of that shape. The
// in-place rule is asked only of images the image rule accepts; the in-place
// kernel answers true (applied), false (declined before any byte
// changed) or an error. The shape step follows what an accepted operation
// does to the shape, or answers none where a walk cannot follow it; without
// one the shape stays as it was. An operation without a row is refused by
// this back end.
#pragma once
#include <array>
#include <optional>
#include <span>

#include "quarne/compute/pool_simd/shape.h"
#include "quarne/compute/registry.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_simd {

using SimdImageRule = bool (*)(const raster::DynamicImage& image, const PipelineOp& op,
                               const ModeText& mode);
using SimdShapeRule = bool (*)(const SimdShape& shape, const PipelineOp& op, const ModeText& mode);
using SimdShapeStep = std::optional<SimdShape> (*)(const SimdShape& shape, const PipelineOp& op);
using SimdInPlaceFn = Result<bool> (*)(raster::DynamicImage& image, const PipelineOp& op,
                                       const ModeText& mode);

struct SimdOp {
  OpKind kind;
  registry::SimdOpFn run;
  SimdImageRule image_rule;
  SimdShapeRule shape_rule;
  SimdImageRule in_place_rule = nullptr;  // null: no in-place kernel
  SimdInPlaceFn in_place = nullptr;
  SimdShapeStep after = nullptr;
};

// Shape steps several families share.
std::optional<SimdShape> to_grey_kind(const SimdShape& shape, const PipelineOp& op);
std::optional<SimdShape> to_rgb_kind(const SimdShape& shape, const PipelineOp& op);

// The shape step of an operation whose record names the output size.
template <class T>
std::optional<SimdShape> to_record_size(const SimdShape& shape, const PipelineOp& op) {
  const T* o = op.get_if<T>();
  SimdShape n = shape;
  n.width = o->width;
  n.height = o->height;
  return n;
}

// Rules over the operation's own record, for predicates written against it.
template <class T, bool (*Rule)(const raster::DynamicImage&, const T&, const ModeText&)>
bool image_rule_of(const raster::DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  return Rule(image, *op.get_if<T>(), mode);
}
template <class T, bool (*Rule)(const SimdShape&, const T&, const ModeText&)>
bool shape_rule_of(const SimdShape& shape, const PipelineOp& op, const ModeText& mode) {
  return Rule(shape, *op.get_if<T>(), mode);
}

// The rows of each family, defined in the family's own unit.
std::span<const SimdOp> imageops_simd_ops();
std::span<const SimdOp> chops_simd_ops();
std::span<const SimdOp> point_lut_simd_ops();
std::span<const SimdOp> enhance_simd_ops();
std::span<const SimdOp> grey_simd_ops();
std::span<const SimdOp> blur_simd_ops();
std::span<const SimdOp> rank_simd_ops();
std::span<const SimdOp> kernel_filter_simd_ops();
std::span<const SimdOp> convert_simd_ops();
std::span<const SimdOp> color3d_simd_ops();
std::span<const SimdOp> crop_simd_ops();
std::span<const SimdOp> flip_simd_ops();
std::span<const SimdOp> transpose_simd_ops();
std::span<const SimdOp> offset_simd_ops();
std::span<const SimdOp> sharpness_simd_ops();
std::span<const SimdOp> spread_simd_ops();
std::span<const SimdOp> bands_simd_ops();
std::span<const SimdOp> draw_simd_ops();
std::span<const SimdOp> put_alpha_simd_ops();
std::span<const SimdOp> put_data_simd_ops();
std::span<const SimdOp> composite_simd_ops();
std::span<const SimdOp> alpha_composite_simd_ops();
std::span<const SimdOp> resize_simd_ops();
std::span<const SimdOp> frame_resize_simd_ops();
std::span<const SimdOp> reduce_simd_ops();
std::span<const SimdOp> rotate_simd_ops();
std::span<const SimdOp> transform_simd_ops();
std::span<const SimdOp> paste_simd_ops();

// Every row of every family.
std::span<const SimdOp* const> simd_ops();

// The row of kind, or null for an operation this back end does not run.
const SimdOp* simd_op(OpKind kind);

// The copying entries by kind (null: no row): what a batch runs. A test may
// hand a batch a copy with an entry of its own.
using SimdAdapters = std::array<registry::SimdOpFn, OP_KIND_COUNT>;
const SimdAdapters& simd_adapters();

}  // namespace quarne::compute::pool_simd
