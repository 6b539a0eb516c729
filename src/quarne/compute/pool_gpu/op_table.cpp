#include "quarne/compute/pool_gpu/op_table.h"

#include <cstdlib>
#include <memory>

#include "common/lazy.h"
#include "quarne/compute/op_kind_table.h"

namespace quarne::compute::pool_gpu {
namespace {

// Built on first use and published without a guard: building it at load
// would touch every family's unit at import.
const OpKindTable<GpuOp>& table() {
  static constinit common::Lazy<const OpKindTable<GpuOp>> t;
  return t.get([] {
    return std::make_unique<const OpKindTable<GpuOp>>(OpKindTable<GpuOp>{
        point_gpu_ops(), filter_gpu_ops(), geometry_gpu_ops(), two_image_gpu_ops(), draw_gpu_ops()});
  });
}

}  // namespace

std::span<const GpuOp* const> gpu_ops() { return table().rows; }

const GpuOp& gpu_op(OpKind kind) {
  const GpuOp* row = table().find(kind);
  // Every kind has a row (the table's test checks it); a missing one is a
  // build fault, not an input.
  if (row == nullptr) std::abort();
  return *row;
}

void gpu_append_params(const PipelineOp& op, std::vector<std::uint32_t>& words) {
  if (const GpuParamsFn params = gpu_op(op).params) params(op, words);
}

std::vector<std::uint32_t> gpu_op_params(const PipelineOp& op) {
  std::vector<std::uint32_t> w;
  gpu_append_params(op, w);
  return w;
}

bool gpu_contract_holds(const PipelineOp& op) {
  const GpuContractFn contract = gpu_op(op).contract;
  return contract == nullptr || contract(op);
}

GpuModeStep gpu_mode_step(const PipelineOp& op) {
  const GpuOp& row = gpu_op(op);
  if (row.effect != GpuModeEffect::Target) return {row.effect, std::nullopt};
  const auto target = row.target != nullptr ? row.target(op) : std::nullopt;
  if (!target) return {};
  return {GpuModeEffect::Target, target};
}

}  // namespace quarne::compute::pool_gpu
