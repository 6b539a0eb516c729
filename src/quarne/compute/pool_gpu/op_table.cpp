#include "quarne/compute/pool_gpu/op_table.h"

#include <array>
#include <cstdlib>
#include <vector>

namespace quarne::compute::pool_gpu {
namespace {

struct Table {
  std::vector<const GpuOp*> rows;
  std::array<const GpuOp*, OP_KIND_COUNT> by_kind{};
};

const Table& table() {
  // Built once on first use. A kind two families list keeps its first row
  // for lookups; rows keeps both so the table's test can name the clash.
  static const Table t = [] {
    Table t;
    for (const auto family : {point_gpu_ops(), filter_gpu_ops(), geometry_gpu_ops(),
                              two_image_gpu_ops(), draw_gpu_ops()}) {
      for (const GpuOp& row : family) {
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

std::span<const GpuOp* const> gpu_ops() { return table().rows; }

const GpuOp& gpu_op(OpKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  const GpuOp* row = i < OP_KIND_COUNT ? table().by_kind[i] : nullptr;
  // Every kind has a row (the table's test checks it); a missing one is a
  // build fault, not an input.
  if (row == nullptr) std::abort();
  return *row;
}

GpuModeStep gpu_mode_step(const PipelineOp& op) {
  const GpuOp& row = gpu_op(op);
  if (row.effect != GpuModeEffect::Target) return {row.effect, std::nullopt};
  const auto target = row.target != nullptr ? row.target(op) : std::nullopt;
  if (!target) return {};
  return {GpuModeEffect::Target, target};
}

}  // namespace quarne::compute::pool_gpu
