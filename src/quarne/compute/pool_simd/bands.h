// Merge of single-band planes into one interleaved image and extraction of
// one band as an "L" image, on 16-byte vectors; both give the CPU's bytes.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

struct MergedImage {
  raster::DynamicImage image;
  std::uint64_t vector_blocks = 0;
  std::uint64_t scalar_tail = 0;  // bytes written one pixel at a time
};

// n (1 to 4) planes of `pixels` bytes interleaved: output byte p·n + i is
// band i's byte p. Blocks of 16, 8, 4, 4 pixels for 1 to 4 bands.
Result<MergedImage> native_merge_interleave(std::uint32_t width, std::uint32_t height,
                                            std::uint64_t pixels, std::uint64_t n,
                                            std::span<const std::span<const std::uint8_t>> bands);

// The SIMD adapters of "Merge" and "ExtractBand".
Result<raster::DynamicImage> simd_merge(const raster::DynamicImage& image, const PipelineOp& op,
                                        const ModeText& mode);
Result<raster::DynamicImage> simd_extract_band(const raster::DynamicImage& image,
                                               const PipelineOp& op, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
