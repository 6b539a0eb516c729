#include "quarne/compute/core_op.h"

#include <array>
#include <memory>

#include "common/lazy.h"
#include "quarne/compute/op_kind_table.h"

namespace quarne::compute {
namespace {

// Built on first use and published without a guard: building it at load
// would touch every family's unit at import.
const OpKindTable<CoreOp>& table() {
  namespace f = pool_cpu;
  static constinit common::Lazy<const OpKindTable<CoreOp>> t;
  return t.get([] {
    return std::make_unique<const OpKindTable<CoreOp>>(OpKindTable<CoreOp>{
        f::resize_core_ops(), f::crop_core_ops(), f::rotate_core_ops(), f::transpose_core_ops(),
        f::reduce_core_ops(), f::color_core_ops(), f::kernel_filter_core_ops(),
        f::blur_core_ops(), f::rank_filter_core_ops(), f::autocontrast_core_ops(),
        f::effects_core_ops(), f::imageops_core_ops(), f::fit_core_ops(), f::pad_core_ops(),
        f::expand_core_ops(), f::chops_core_ops(), f::offset_core_ops(), f::enhance_core_ops(),
        f::spread_noise_core_ops(), f::paste_core_ops(), f::alpha_composite_core_ops(),
        f::merge_core_ops(), f::blend_composite_core_ops(), f::transform_core_ops(),
        f::pixel_writes_core_ops(), f::color_lut_core_ops(), f::put_alpha_core_ops(),
        f::draw_core_ops()});
  });
}

}  // namespace

std::span<const CoreOp* const> core_ops() { return table().rows; }

const CoreOp& core_op(OpKind kind) {
  // A kind without a row runs nowhere: no CPU entry, no shader, keeps the mode.
  static constexpr CoreOp NONE{};
  const CoreOp* row = table().find(kind);
  return row != nullptr ? *row : NONE;
}

std::optional<ByteTable> op_byte_tables(const PipelineOp& op, unsigned c) {
  const ByteTablesFn f = core_op(op).byte_tables;
  if (f == nullptr) return std::nullopt;
  return f(op, c);
}

std::optional<ByteTable> run_byte_tables(std::span<const PipelineOp> run, unsigned c) {
  ByteTable running(std::size_t{256} * c);
  for (std::size_t k = 0; k < running.size(); ++k) running[k] = static_cast<std::uint8_t>(k % 256);
  for (const PipelineOp& op : run) {
    const auto t = op_byte_tables(op, c);
    if (!t) return std::nullopt;
    // Band by band: running := t ∘ running.
    for (std::size_t k = 0; k < running.size(); ++k) running[k] = (*t)[(k / 256) * 256 + running[k]];
  }
  return running;
}

}  // namespace quarne::compute
