// Lookup tables and colour-cube words of the GPU point, palette and colour
// shaders, built per call from the operation's parameters and the CPU's own
// table builders.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarne/error.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

// Word v holds the outputs for input value v: R (or L) in bits 0-7, then G, B, A.
using LutWords = std::array<std::uint32_t, 256>;

// The byte table (channels × 256 bytes, channel after channel) of a per-pixel
// point operation on storage kind 0 L, 1 LA, 2 RGB or 3 RGBA (channels =
// kind + 1); none when the operation has no such table for the kind.
std::optional<std::vector<std::uint8_t>> gpu_point_lut(const PipelineOp& op,
                                                       std::uint32_t storage_kind);

// The lookup words an Eval, Colorize or RemapPalette reads, for the transport
// mode codes L, LA, RGB, RGBA and CMYK (gpu_modes.h); none for another
// operation or an Eval table whose length does not match the mode.
std::optional<LutWords> extract_lut(const PipelineOp& op, std::uint32_t mode_code);

// One word per table value: the value × 16320 as a signed 16-bit number in
// the low half. A non-finite value is refused.
Result<std::vector<std::uint32_t>> color3dlut_table_words(std::span<const double> values);

}  // namespace quarne::compute::pool_gpu
