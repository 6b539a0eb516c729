#include "quarne/compute/pool_simd/op_table.h"

#include "quarne/compute/op_kind_table.h"

namespace quarne::compute::pool_simd {
namespace {

// Built at load, before any thread can fork; every family's rows are
// constants, so no other unit's load order matters.
const OpKindTable<SimdOp>* const TABLE = new OpKindTable<SimdOp>{
    imageops_simd_ops(), chops_simd_ops(), point_lut_simd_ops(), enhance_simd_ops(),
    grey_simd_ops(), blur_simd_ops(), rank_simd_ops(), kernel_filter_simd_ops(),
    convert_simd_ops(), color3d_simd_ops(), crop_simd_ops(), flip_simd_ops(),
    transpose_simd_ops(), offset_simd_ops(), sharpness_simd_ops(), spread_simd_ops(),
    bands_simd_ops(), draw_simd_ops(), put_alpha_simd_ops(), put_data_simd_ops(),
    composite_simd_ops(), alpha_composite_simd_ops(), resize_simd_ops(),
    frame_resize_simd_ops(), reduce_simd_ops(), rotate_simd_ops(), transform_simd_ops(),
    paste_simd_ops()};

const OpKindTable<SimdOp>& table() { return *TABLE; }

}  // namespace

std::optional<SimdShape> to_grey_kind(const SimdShape& shape, const PipelineOp&) {
  SimdShape n = shape;
  n.kind = 0;
  return n;
}

std::optional<SimdShape> to_rgb_kind(const SimdShape& shape, const PipelineOp&) {
  SimdShape n = shape;
  n.kind = 2;
  return n;
}

std::span<const SimdOp* const> simd_ops() { return table().rows; }

const SimdOp* simd_op(OpKind kind) { return table().find(kind); }

namespace {
// Made at load after the table above.
const SimdAdapters ADAPTERS = [] {
  SimdAdapters t{};
  for (std::size_t k = 0; k < OP_KIND_COUNT; ++k)
    if (const SimdOp* row = table().by_kind[k]) t[k] = row->run;
  return t;
}();
}  // namespace

const SimdAdapters& simd_adapters() { return ADAPTERS; }

}  // namespace quarne::compute::pool_simd
