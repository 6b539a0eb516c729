// The conversions computed at once, shared by the decision procedure: the
// special modes, the bilevel target and the palette targets.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarne/color/convert.h"
#include "quarne/raster/dynamic.h"

namespace quarne::convert {

// A non-standard image ("F", "I", "P", "PA", "HSV", "CMYK", "YCbCr") as
// 8-bit RGB; none for other modes.
Result<std::optional<raster::DynamicImage>> convert_from_nonstandard(
    Mode mode, const raster::DynamicImage& pixels, const std::optional<Bytes>& palette);

// The receiver's transparency table for index lookups, if any.
std::optional<Bytes> palette_alpha_for_convert(const Image& img);

// Each returns the finished image. m is the receiver's own mode.
Result<Image> from_nonstandard(const Image& img, Mode m, Mode target);
Result<Image> nonstandard_to_rgb_image(const Image& img, Mode m);
Result<Image> from_scalar32(const Image& img, Mode m, Mode target, const DitherText& dither);
Result<Image> from_luma16(const Image& img, Mode target, const DitherText& dither);
Result<Image> to_luma16(const Image& img, Mode s, Mode target);
Result<Image> luma16_to_cmyk(const Image& img);
Result<Image> from_premultiplied(const Image& img, Mode s, Mode target, const DitherText& dither);
Result<Image> to_premultiplied(const Image& img, Mode s, Mode target, const DitherText& dither);
Result<Image> to_rgbx(const Image& img, Mode s, const DitherText& dither);
Result<Image> palette_alpha_to_palette(const Image& img);

Result<Image> to_bilevel(const Image& img, Mode m, std::uint8_t dither);
Result<Image> to_palette(const Image& img, Mode s, std::uint8_t dither);
Result<Image> convert_to_palette_alpha(const Image& img, Mode m, std::uint8_t dither);

// Shared helpers.
Result<SharedPixels> shared_pixels(const Image& img);
Image image_of(raster::DynamicImage pixels, std::optional<Mode> mode = std::nullopt);

}  // namespace quarne::convert
