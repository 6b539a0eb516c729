// Resize of a source box, with a caller-chosen parallel threshold, identity
// axes skipped, only the source rows the output can see, and "F" in double
// precision.
#pragma once
#include <cstdint>

#include "quarne/resample/resize.h"

namespace quarne::resample {

Result<DynamicImage> zud_resize_boxed_with_parallel_pixel_threshold(
    const DynamicImage& source, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
    const ModeText& mode, double left, double top, double right, double bottom,
    std::uint64_t parallel_threshold);

// Rows of the vertical record that the output reads: the first source row and
// the count, with the record's first taps rebased onto the band.
struct RowBand {
  std::uint32_t start;
  std::uint32_t height;
};
RowBand row_band(FilterCoeffs& yc, std::uint32_t src_height);

// Horizontal pass on 32-bit floats: rounded products for whole groups of 16
// taps, then one fused multiply-add per remaining tap.
double f32_horizontal_sum(const float* src, const std::vector<double>& w, std::size_t n);
// Vertical pass: a fused multiply-add per tap, taps `stride` floats apart.
double f32_vertical_sum(const float* src, std::size_t stride, const std::vector<double>& w,
                        std::size_t n);

}  // namespace quarne::resample
