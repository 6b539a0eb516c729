// The vectorised 8-bit two-pass convolution resize: the horizontal pass of
// resize_horizontal.h over source rows into an intermediate of output
// width, then the vertical row kernels below into the output. Whichever
// kernels run, every sample is clamp((S + 2^21) >> 22, 0, 255) of the exact
// fixed-point sum, as the CPU resampler computes it.
#pragma once
#include <cstdint>
#include <span>

#include "quarne/error.h"
#include "quarne/ops/params.h"
#include "quarne/raster/dynamic.h"
#include "quarne/resample/filters.h"

namespace quarne::compute::pool_simd {

// Output row y of the vertical pass over an intermediate of source height
// rows of output width × channels bytes (source rows first_row on), 64-bit
// sums; with premultiply the colour is divided by the row's resampled alpha.
// False for a window that is missing or reaches outside the intermediate, or
// a buffer of the wrong size.
bool resize_vertical_vector_row(std::span<const std::uint8_t> intermediate,
                                std::uint32_t output_width, std::uint32_t source_height,
                                std::uint8_t channels, const resample::FilterCoeffs& coeffs,
                                std::uint32_t y, std::span<std::uint8_t> dst, bool premultiply,
                                bool vector_tail, std::uint64_t first_row = 0);

// The 32-bit form, for windows within the integer-pass bound: 1 and 3
// channels without premultiplication, 2 with it, 4 either way (handed to
// the four-channel kernel).
bool resize_vertical_cover_i32_vector_row(std::span<const std::uint8_t> intermediate,
                                          std::uint32_t output_width,
                                          std::uint32_t source_height, std::uint8_t channels,
                                          const resample::FilterCoeffs& coeffs, std::uint32_t y,
                                          std::span<std::uint8_t> dst, bool premultiply,
                                          std::uint64_t first_row = 0);
bool resize_vertical_four_channel_i32_vector_row(std::span<const std::uint8_t> intermediate,
                                                 std::uint32_t output_width,
                                                 std::uint32_t source_height,
                                                 const resample::FilterCoeffs& coeffs,
                                                 std::uint32_t y, std::span<std::uint8_t> dst,
                                                 bool premultiply, std::uint64_t first_row = 0);

// Resamples the image's bytes (channels a pixel) into dst, which holds
// exactly output width × output height × channels bytes. integer_pass allows
// the 32-bit kernels; rows are walked one by one below row_threshold pixels
// a pass and in row-long chunks at or above it (same bytes, same errors);
// vector_tail lets the vector code finish each row.
Result<void> simd_resize_convolution_into(const raster::DynamicImage& image,
                                          std::uint32_t width, std::uint32_t height,
                                          ResampleFilter filter, std::uint8_t channels,
                                          bool premultiply, bool integer_pass,
                                          std::uint64_t row_threshold, bool vector_tail,
                                          std::span<std::uint8_t> dst);

// The same into a new image of the source's storage variant.
Result<raster::DynamicImage> simd_resize_convolution_with_parallel_threshold(
    const raster::DynamicImage& image, std::uint32_t width, std::uint32_t height,
    ResampleFilter filter, std::uint8_t channels, bool premultiply, bool integer_pass,
    std::uint64_t row_threshold, bool vector_tail);

// The 8-bit resize of the source box [x0, x1) × [y0, y1) (edges rounded to
// single precision) to width × height: windows clipped to the image, the
// horizontal pass only over the rows the vertical one reads, a pass left
// out when its axis is neither scaled nor offset. Refusals name "Fit".
Result<raster::DynamicImage> simd_resize_convolution_boxed(
    const raster::DynamicImage& image, std::uint32_t width, std::uint32_t height,
    ResampleFilter filter, std::uint8_t channels, double x0, double y0, double x1, double y1,
    bool premultiply, std::uint64_t row_threshold);

}  // namespace quarne::compute::pool_simd
