// Resampler entry points: whole-image resize per storage variant and mode,
// the 16-bit grey path, the window resample and the result wrappers.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/ops/params.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/dynamic.h"
#include "quarne/resample/filters.h"

namespace quarne::resample {

using raster::DynamicImage;
using raster::DynamicVariant;
using ModeText = std::optional<Mode>;

// DimensionError for a pixel count (output, intermediate) above MAX_PIXELS.
Result<void> check_pixel_count(std::uint64_t count);

// Colour is premultiplied around the passes: filter not nearest, a variant
// with alpha, and a mode that does not carry its own alpha meaning.
bool alpha_aware(ResampleFilter filter, DynamicVariant variant, const ModeText& mode);

// Source index of each of `out` samples, positions start + scale × (i + ½)
// accumulated by repeated addition, clamped to [0, size − 1].
std::vector<std::uint32_t> nearest_indices(std::uint32_t out, std::uint32_t size, double start,
                                           double scale);
// The "I" nearest table: floor((i + 0.5) * size / out), computed whole for
// each index rather than stepped, clamped to the source.
std::vector<std::uint32_t> centred_nearest_indices(std::uint32_t out, std::uint32_t size);
// dst pixel (x, y) = src pixel (cols[x], rows[y]), bpp bytes each.
void copy_nearest(std::span<const std::uint8_t> src, std::uint32_t src_width, std::size_t bpp,
                  const std::vector<std::uint32_t>& cols, const std::vector<std::uint32_t>& rows,
                  std::span<std::uint8_t> dst);

// Resizes any variant; 8-bit results keep the source's variant, 16-bit grey
// stays 16-bit, other wide variants go through their 8-bit form.
Result<DynamicImage> zud_resize(const DynamicImage& source, std::uint32_t width,
                                std::uint32_t height, ResampleFilter filter, const ModeText& mode);

// 16-bit grey in double precision; samples are numbers in every "I;16" mode.
Result<DynamicImage> zud_resize_luma16(std::span<const std::uint16_t> samples,
                                       std::uint32_t src_width, std::uint32_t src_height,
                                       std::uint32_t width, std::uint32_t height,
                                       ResampleFilter filter, const std::optional<FloatBox>& box);

// A 16-bit grey pass sum as a sample: rounded half away from zero, clamped.
std::uint16_t luma16_from_sum(double sum);

// Whether a 16-bit grey resize exchanges sample bytes: never, since the image
// model stores every "I;16" sample as its value.
bool luma16_resample_big_endian(const ModeText& mode);

// Resamples an Rgba8 image straight into a window of width × height × 4 bytes;
// false (window untouched) for any input it cannot take.
bool zud_resize_rgbx_into_window(const DynamicImage& source, std::uint32_t width,
                                 std::uint32_t height, ResampleFilter filter,
                                 std::span<std::uint8_t> window);

// 1, 2, 3 channels → Luma8, LumaA8, Rgb8; otherwise Rgba8. A short vector is
// replaced by zeros. A size past the pixel limit is refused first.
Result<DynamicImage> raw_to_dynamic_owned(raster::ByteSamples samples, std::uint32_t width,
                                          std::uint32_t height, std::size_t channels);
Result<DynamicImage> zud_preserve_mode(DynamicVariant source, DynamicImage result);

// The 8-bit passes over source rows [band_start, band_start + band_height):
// a null record skips its pass (a copy, premultiplied or restored when alpha
// aware). Intermediate and output counts are checked before allocating.
Result<raster::ByteSamples> resample8(std::span<const std::uint8_t> src,
                                            std::uint32_t src_width, std::uint32_t band_start,
                                            std::uint32_t band_height, std::size_t channels,
                                            std::uint32_t width, std::uint32_t height,
                                            const FilterCoeffs* xc, const FilterCoeffs* yc,
                                            bool alpha, std::uint64_t parallel_threshold);

// The 8-bit form of a 16-bit or float variant (the same variant otherwise).
Result<DynamicImage> to_8bit_form(const DynamicImage& source);

}  // namespace quarne::resample
