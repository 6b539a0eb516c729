// Multiply directly followed by Screen on the same operand image, in one pass
// into one new buffer: out = screen(multiply(a, b), b) for every byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "quarne/compute/pool_simd/batch.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_simd {

// Up to this many bytes the pair runs as one call; above it, in chunks.
inline constexpr std::size_t FUSED_SINGLE_CALL_MAX = 4'194'303;
inline constexpr std::size_t FUSED_CHUNK = 65'536;

// Writes every byte of out; false, with nothing written, when the three
// lengths differ. 16 bytes a step, the last length mod 16 one by one.
bool simd_fused_multiply_screen_row(std::span<const std::uint8_t> a,
                                    std::span<const std::uint8_t> b, std::span<std::uint8_t> out);

// The same bytes, computed FUSED_CHUNK bytes at a time on the calling thread.
bool simd_fused_multiply_screen_chunked(std::span<std::uint8_t> out,
                                        std::span<const std::uint8_t> a,
                                        std::span<const std::uint8_t> b);

// The batch route at position i: the number of operations taken (2), or 0
// when ops[i] goes on alone. Tried only while the tracked mode is absent or
// the storage's own.
Result<std::size_t> fused_pair_route(BatchState& batch, std::span<const PipelineOp> ops,
                                     std::size_t i);

}  // namespace quarne::compute::pool_simd
