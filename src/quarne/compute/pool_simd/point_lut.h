// Point lookup tables on 16-lane byte vectors: every 8-bit sample mapped
// through a 256-entry table of its channel. Tables come from the caller; this
// unit decides which layouts take them, maps rows and records telemetry.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Four channel tables of 256 entries; unused ones stay zero.
using LutBlock = std::array<std::uint8_t, 4 * 256>;

// Channel count for point tables, or none for pairs that cannot take them.
std::optional<std::uint8_t> native_point_channels(raster::DynamicVariant v, const ModeText& mode);

// A mapped copy of image; none when the layout, table length or buffer does
// not fit (the caller words the refusal). Identity tables give a plain copy
// ("native-copy"). A failed allocation is a MemoryError.
Result<std::optional<raster::DynamicImage>> native_point_lut(const raster::DynamicImage& image,
                                                             const ModeText& mode,
                                                             std::span<const std::uint8_t> tables);

// A new image of the same storage holding image's c-channel bytes mapped
// through the tables; none when the tables or the buffer do not fit a
// non-empty image of c channels. A failed allocation is a MemoryError.
Result<std::optional<raster::DynamicImage>> native_lut_copy(const raster::DynamicImage& image,
                                                            unsigned c,
                                                            std::span<const std::uint8_t> tables);

// One row: dst[k] = tables[(k mod c) × 256 + src[k]] over min(|src|, |dst|)
// bytes; c is 1 to 4. Never reads or writes past either span.
void native_lut_map_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                        unsigned c, const LutBlock& tables);

// Maps a width × height × c buffer in place. Answers (vector blocks, scalar
// tail = 0), or none, before touching a byte, when the arguments do not fit.
std::optional<std::pair<std::uint64_t, std::uint64_t>> native_lut_apply(
    std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height, unsigned c,
    std::span<const std::uint8_t> tables);

// The vector blocks native_lut_apply counts for a width × height × c buffer.
std::uint64_t native_lut_blocks(std::uint32_t width, std::uint32_t height, unsigned c);

// Lane k of out = table[index[k]].
void native_lut_chunk(const std::uint8_t* index, const std::uint8_t* table, std::uint8_t* out);

// out[k × c + j] = tables[j × 256 + grey[k]] for k < n: each grey byte spread
// over c channels (c = 3 or 4), 16 grey bytes a step.
void native_lut_spread(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, unsigned c,
                       const std::uint8_t* tables);

// The plain definition every path above must equal.
void lut_map_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned c,
                    const std::uint8_t* tables);

// The SIMD adapter of Eval.
Result<raster::DynamicImage> simd_eval(const raster::DynamicImage& image, const PipelineOp& op,
                                       const ModeText& mode);

}  // namespace quarne::compute::pool_simd
