// Grey conversion and colorize on 16-byte vectors. Results equal the CPU
// reference byte for byte.
#pragma once
#include <cstdint>
#include <optional>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Converted bytes with the vector steps and scalar samples that made them.
struct NativeConvertOutput {
  raster::ByteSamples bytes;
  std::uint64_t vector_blocks = 0;
  std::uint64_t scalar_tail = 0;
};

// Channels handed to the grey kernel for this pair, or none.
std::optional<std::uint8_t> native_grayscale_layout(raster::DynamicVariant v, const ModeText& mode);

// The grey plane of an 8-bit image read as c interleaved channels: c = 1 the
// byte (a copy, no blocks), c = 2 the first byte, c = 3 or 4
// (19595 R + 38470 G + 7471 B + 32768) >> 16 of the first three. None unless
// the image holds exactly width × height × c bytes. A failed allocation is an error.
Result<std::optional<NativeConvertOutput>> native_grayscale_bytes(const raster::DynamicImage& image,
                                                                  unsigned c);

// Grey of "CMYK" pixels in one pass: the inverted-K colour, then the grey weights.
Result<std::optional<NativeConvertOutput>> native_cmyk_grayscale_bytes(const raster::DynamicImage& image);

// Lane k of out = table[grey[k]].
void native_colorize_lut_chunk(const std::uint8_t* grey, const std::uint8_t* table, std::uint8_t* out);

Result<raster::DynamicImage> simd_grayscale(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_colorize(const raster::DynamicImage&, const PipelineOp&, const ModeText&);

}  // namespace quarne::compute::pool_simd
