#include "quarne/compute/pool_simd/op_table.h"

#include <array>
#include <vector>

namespace quarne::compute::pool_simd {
namespace {

struct Table {
  std::vector<const SimdOp*> rows;
  std::array<const SimdOp*, OP_KIND_COUNT> by_kind{};
};

const Table& table() {
  // Built once on first use. A kind two families list keeps its first row
  // for lookups; rows keeps both so the table's test can name the clash.
  static const Table t = [] {
    Table t;
    for (const auto family :
         {imageops_simd_ops(), chops_simd_ops(), point_lut_simd_ops(), enhance_simd_ops(),
          grey_simd_ops(), blur_simd_ops(), rank_simd_ops(), kernel_filter_simd_ops(),
          convert_simd_ops(), color3d_simd_ops(), crop_simd_ops(), flip_simd_ops(),
          transpose_simd_ops(), offset_simd_ops(), sharpness_simd_ops(), spread_simd_ops(),
          bands_simd_ops(), draw_simd_ops(), put_alpha_simd_ops(), put_data_simd_ops(),
          composite_simd_ops(), alpha_composite_simd_ops(), resize_simd_ops(),
          frame_resize_simd_ops(), reduce_simd_ops(), rotate_simd_ops(), transform_simd_ops(),
          paste_simd_ops()}) {
      for (const SimdOp& row : family) {
        auto& slot = t.by_kind[static_cast<std::size_t>(row.kind)];
        if (slot == nullptr) slot = &row;
        t.rows.push_back(&row);
      }
    }
    return t;
  }();
  return t;
}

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

const SimdOp* simd_op(OpKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < OP_KIND_COUNT ? table().by_kind[i] : nullptr;
}

}  // namespace quarne::compute::pool_simd
