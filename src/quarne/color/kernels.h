// Colour-space kernels with exact integer or single-precision arithmetic.
// Every back end reproduces these bit for bit. Each returns a new buffer of
// the source's width and height.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarne/color/pixel_rows.h"
#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::color {

// From this many pixels on, the parallel kernels spread rows over the pool.
inline constexpr std::uint64_t PARALLEL_MIN_PIXELS = 262'144;

// Grey through the 19595/38470/7471 weights; `round` adds the half.
Result<raster::Luma8Buffer> zud_grayscale_inner(const raster::DynamicImage& img, bool round);
// (L, 255) pairs of the rounded grey; the source's alpha is not carried.
Result<raster::LumaA8Buffer> zud_grayscale_alpha(const raster::DynamicImage& img);
// pixel_count grey bytes from packed RGB; pixels beyond the input stay 0.
Result<raster::ByteSamples> grayscale_rgb_bytes(std::span<const std::uint8_t> rgb,
                                                      std::size_t pixel_count, std::uint32_t bias);

Result<raster::DynamicImage> cmyk_to_rgb(const raster::DynamicImage& img);
Result<raster::Rgba8Buffer> rgb_to_cmyk_inverse(const raster::Rgb8Buffer& rgb);
Result<raster::Luma8Buffer> cmyk_to_binary_truncate(const raster::DynamicImage& img);
Result<raster::Luma8Buffer> cmyk_to_grayscale_truncate(const raster::DynamicImage& img);

Result<raster::DynamicImage> hsv_to_rgb(const raster::DynamicImage& img);

// The 32-bit modes, "I" and "F" in 8-bit RGBA storage.
Result<raster::DynamicImage> f_to_i(const raster::DynamicImage& img);
Result<raster::DynamicImage> i_to_f(const raster::DynamicImage& img);
Result<raster::DynamicImage> f_to_l(const raster::DynamicImage& img);
Result<raster::DynamicImage> i_to_l(const raster::DynamicImage& img);
Result<raster::DynamicImage> f_to_rgb(const raster::DynamicImage& img);
Result<raster::DynamicImage> i_to_rgb(const raster::DynamicImage& img);

// The HSV factor table, published once on first use.
const rows::HsvFactors& hsv_factors();

namespace rgb_to_ycbcr {
using Table = std::array<std::int32_t, 256>;
// Entry i is trunc(i·c·64 + 0.5); made at compile time.
const Table& Y_R();
const Table& Y_G();
const Table& Y_B();
const Table& CB_R();
const Table& CB_G();
const Table& CB_B();
const Table& CR_G();
const Table& CR_B();
// The eight tables in the order of rows::YcbcrTables, with their fixed-point
// forms when every entry of every table matches one.
const rows::YcbcrTables& row_tables();
}  // namespace rgb_to_ycbcr

}  // namespace quarne::color

namespace quarne::convert {
// The Y bytes of a "YCbCr" image.
Result<raster::Luma8Buffer> ycbcr_luma8(const raster::DynamicImage& img);
}  // namespace quarne::convert
