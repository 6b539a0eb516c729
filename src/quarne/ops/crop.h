// Cutting a rectangle out of an image: a box inside the image is recorded as
// one Crop over the materialised source; a box reaching outside it becomes a
// zero canvas of the box's size with the overlap pasted onto it.
#pragma once
#include <cstdint>
#include <optional>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops {

// Largest crop area (max(w, 1) × max(h, 1)) before it counts as a bomb.
inline constexpr std::uint64_t CROP_PIXEL_LIMIT = 178'956'970;

// Float to integer, half to even, with the interpreter's errors.
Result<std::int64_t> quarne_round(double value);

// DecompressionBombError above CROP_PIXEL_LIMIT.
Result<void> check_crop_extent(std::int64_t width, std::int64_t height);

// No box: a copy. Otherwise the order checks, then crop_signed.
Result<Image> crop(const Image& image, const std::optional<IntBox>& box);
Result<Image> crop_signed(const Image& image, std::int64_t left, std::int64_t upper,
                          std::int64_t right, std::int64_t lower);
// A canvas of the image's mode in its zero colour ("P": index 0, palette kept).
Result<Image> crop_canvas(const Image& image, std::uint32_t width, std::uint32_t height);
// Materialises the image and records Crop; the box must lie inside it.
Result<Image> crop_box(const Image& image, std::uint32_t left, std::uint32_t upper,
                       std::uint32_t right, std::uint32_t lower);
// The entry of the Python method: order checks on the floats, rounding, then
// crop or crop_signed.
Result<Image> crop_float(const Image& image, const std::optional<FloatBox>& box);

}  // namespace quarne::ops
