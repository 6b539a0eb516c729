// The two fixed-point passes of the 8-bit resampler, and the whole-image
// alpha premultiplication that other operations wrap around their work.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarne/error.h"
#include "quarne/raster/dynamic.h"
#include "quarne/resample/filters.h"

namespace quarne::resample {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

// One row; outputs with no taps keep the destination's zero. The alpha form
// premultiplies colour taps by their pixel's alpha (the last channel).
void horizontal_pass_row(Bytes src, std::size_t channels, const FilterCoeffs& c,
                         std::uint32_t out_width, MutBytes dst);
void horizontal_pass_row_alpha(Bytes src, std::size_t channels, const FilterCoeffs& c,
                               std::uint32_t out_width, MutBytes dst);

// Every source row is one work item on the pool.
void horizontal_pass_rows(Bytes src, std::uint32_t src_width, std::uint32_t src_height,
                          std::size_t channels, const FilterCoeffs& c, std::uint32_t out_width,
                          MutBytes inter);
void horizontal_pass_rows_alpha(Bytes src, std::uint32_t src_width, std::uint32_t src_height,
                                std::size_t channels, const FilterCoeffs& c,
                                std::uint32_t out_width, MutBytes inter);

// Output pixel (x, y), channel 0 in the lowest byte.
std::uint32_t vertical_pass_col(Bytes inter, std::uint32_t x, std::uint32_t width,
                                std::size_t channels, const FilterCoeffs& c, std::uint32_t y);
std::uint32_t vertical_pass_col_transposed(Bytes transposed, std::uint32_t column_len,
                                           std::uint32_t x, std::size_t channels,
                                           const FilterCoeffs& c, std::uint32_t y);
// Column x of the intermediate becomes row x of the copy, for back ends that
// read the taps of one output adjacently.
Result<std::vector<std::uint8_t>> transpose_resize_intermediate(Bytes inter, std::uint32_t height,
                                                                std::uint32_t width,
                                                                std::size_t channels);

// Serial while width × out_height is below the threshold (0: always the pool).
void vertical_pass_rows(Bytes inter, std::uint32_t inter_height, std::uint32_t width,
                        std::uint32_t out_height, std::size_t channels, const FilterCoeffs& c,
                        MutBytes dst, std::uint64_t parallel_threshold);
void vertical_pass_rows_alpha(Bytes inter, std::uint32_t inter_height, std::uint32_t width,
                              std::uint32_t out_height, std::size_t channels,
                              const FilterCoeffs& c, MutBytes dst,
                              std::uint64_t parallel_threshold);

// Both passes (alpha aware when `alpha`) in bands of output rows: each band
// runs the horizontal pass over just the source rows its windows read into a
// small buffer that the vertical pass then reads while it is in cache, so no
// intermediate image is made. The bytes are those of the whole-image passes;
// dst starts zeroed. Serial while width × the larger height is below the
// threshold. False, dst partly written, when a band's buffer would be too
// large or cannot be had.
bool resample_rows(Bytes src, std::uint32_t src_width, std::uint32_t src_height,
                   std::size_t channels, const FilterCoeffs& xc, std::uint32_t width,
                   const FilterCoeffs& yc, std::uint32_t height, bool alpha, MutBytes dst,
                   std::uint64_t parallel_threshold);

// (c × a + 127) / 255, the premultiplied colour byte.
inline std::uint8_t premul8(std::uint32_t c, std::uint32_t a) {
  return static_cast<std::uint8_t>((c * a + 127) / 255);
}
// premul8 of every colour sample of whole pixels of `src` into `dst`, alpha
// copied; dst holds at least src.size() bytes.
void premultiply_row(Bytes src, std::size_t channels, MutBytes dst);
// min(c × 255 / a, 255) for a ≠ 0.
constexpr std::uint8_t unpremul8(std::uint32_t c, std::uint32_t a) {
  const std::uint32_t v = c * 255 / a;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

// unpremul8(c, a) at [a × 256 + c] for a ≠ 0: a lookup instead of a division.
const std::uint8_t* unpremul_table();

// unpremul8 of every colour sample of the whole pixels of a row of len bytes.
void unpremultiply_row(std::uint8_t* row, std::size_t len, std::size_t channels);

// LumaA8 and Rgba8 are converted; every other variant comes back as a copy.
Result<raster::DynamicImage> premultiply_alpha(const raster::DynamicImage& image);
Result<raster::DynamicImage> unpremultiply_alpha(const raster::DynamicImage& image);

}  // namespace quarne::resample
