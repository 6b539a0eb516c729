// What every back end shares about one operation, written once beside its
// CPU kernels: the key, the shader file, the CPU entry, the mode policy and,
// for the point operations, the byte tables the operation is equal to. Each
// CPU family unit lists its rows; they are collected once into a table
// indexed by OpKind. The back ends' own rows (the vectorised back end's
// SimdOp, the GPU host's admission) stay with their back end.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute {

// The contract of every per-operation implementation: the input is only
// read; the result is a new image or one error.
using CpuOpFn = Result<raster::DynamicImage> (*)(const raster::DynamicImage& image,
                                                 const PipelineOp& op,
                                                 const std::optional<Mode>& mode);

// The mode of an operation's result whatever its input, or none.
using TargetModeFn = std::optional<Mode> (*)(const PipelineOp& op);
// The tracked mode after an operation whose result's mode depends on its
// input or operand.
using TrackedStepFn = std::optional<Mode> (*)(const PipelineOp& op,
                                             const std::optional<Mode>& mode);

// How an operation moves the mode a batch tracks. An operation that keeps the
// mode has no mode of its own and takes none from an operand; any other one
// names its result's mode (target), or steps from the tracked mode (after),
// or else leaves the tracked mode as it is.
struct ModePolicy {
  bool keeps = true;
  TargetModeFn target = nullptr;
  TrackedStepFn after = nullptr;
};

// A result mode fixed by the kind alone.
template <Mode M>
std::optional<Mode> fixed_mode(const PipelineOp&) {
  return M;
}
constexpr ModePolicy sets_mode(TargetModeFn target) { return {false, target, nullptr}; }
constexpr ModePolicy steps_mode(TrackedStepFn after) { return {false, nullptr, after}; }

using ByteTable = std::vector<std::uint8_t>;
// The c × 256 bytes (band by band) an operation maps every sample of 8-bit
// storage with c bands through, exactly as its CPU entry does, or none where
// the record does not fold into a table.
using ByteTablesFn = std::optional<ByteTable> (*)(const PipelineOp& op, unsigned c);

struct CoreOp {
  OpKind kind;
  std::string_view key;  // messages, telemetry and the shader cache
  std::string_view shader_file;
  CpuOpFn cpu = nullptr;
  ModePolicy mode{};
  ByteTablesFn byte_tables = nullptr;
};

constexpr CoreOp core_row(OpKind kind, std::string_view shader_file, CpuOpFn cpu,
                          ModePolicy mode = {}, ByteTablesFn byte_tables = nullptr) {
  return {kind, variant_key(static_cast<std::size_t>(kind)), shader_file, cpu, mode, byte_tables};
}

// Every row of every family, in family order.
std::span<const CoreOp* const> core_ops();

// The row of kind. Every kind has one (a test holds the table to that).
const CoreOp& core_op(OpKind kind);
inline const CoreOp& core_op(const PipelineOp& op) { return core_op(op.kind()); }

// The row's byte tables of op over c bands, or none.
std::optional<ByteTable> op_byte_tables(const PipelineOp& op, unsigned c);
// The byte tables of the whole run applied in order (identity tables for an
// empty run), or none when some operation of it does not fold.
std::optional<ByteTable> run_byte_tables(std::span<const PipelineOp> run, unsigned c);

}  // namespace quarne::compute

namespace quarne::compute::pool_cpu {

// The rows of each CPU family, defined in the family's own unit.
std::span<const CoreOp> resize_core_ops();
std::span<const CoreOp> crop_core_ops();
std::span<const CoreOp> rotate_core_ops();
std::span<const CoreOp> transpose_core_ops();
std::span<const CoreOp> reduce_core_ops();
std::span<const CoreOp> color_core_ops();
std::span<const CoreOp> kernel_filter_core_ops();
std::span<const CoreOp> blur_core_ops();
std::span<const CoreOp> rank_filter_core_ops();
std::span<const CoreOp> autocontrast_core_ops();
std::span<const CoreOp> effects_core_ops();
std::span<const CoreOp> imageops_core_ops();
std::span<const CoreOp> fit_core_ops();
std::span<const CoreOp> pad_core_ops();
std::span<const CoreOp> expand_core_ops();
std::span<const CoreOp> chops_core_ops();
std::span<const CoreOp> offset_core_ops();
std::span<const CoreOp> enhance_core_ops();
std::span<const CoreOp> spread_noise_core_ops();
std::span<const CoreOp> paste_core_ops();
std::span<const CoreOp> alpha_composite_core_ops();
std::span<const CoreOp> merge_core_ops();
std::span<const CoreOp> blend_composite_core_ops();
std::span<const CoreOp> transform_core_ops();
std::span<const CoreOp> pixel_writes_core_ops();
std::span<const CoreOp> color_lut_core_ops();
std::span<const CoreOp> put_alpha_core_ops();
std::span<const CoreOp> draw_core_ops();

}  // namespace quarne::compute::pool_cpu
