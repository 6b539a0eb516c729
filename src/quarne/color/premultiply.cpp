#include "quarne/color/premultiply.h"

#include <algorithm>

namespace quarne::color {

namespace {

// Applies f(colour, alpha) to every colour sample of the 8-bit alpha layouts.
template <class F>
Result<raster::DynamicImage> map_colour_samples(const raster::DynamicImage& img, F f) {
  auto copy = img.clone();
  if (!copy) return copy;
  const std::size_t c = img.variant() == raster::DynamicVariant::ImageLumaA8  ? 2
                        : img.variant() == raster::DynamicVariant::ImageRgba8 ? 4
                                                                               : 0;
  if (c == 0) return copy;
  auto bytes = copy->as_bytes_mut();
  if (!bytes) return copy;
  for (std::size_t i = 0; i + c <= bytes->size(); i += c) {
    const std::uint8_t a = (*bytes)[i + c - 1];
    for (std::size_t k = 0; k + 1 < c; ++k) (*bytes)[i + k] = f((*bytes)[i + k], a);
  }
  return copy;
}

}  // namespace

Result<raster::DynamicImage> premultiply_alpha(const raster::DynamicImage& img) {
  return map_colour_samples(img, [](std::uint8_t v, std::uint8_t a) {
    const double r = v * (a / 255.0) + 0.5;
    return static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
  });
}

Result<raster::DynamicImage> unpremultiply_alpha(const raster::DynamicImage& img) {
  return map_colour_samples(img, [](std::uint8_t v, std::uint8_t a) {
    if (a == 0) return v;
    return static_cast<std::uint8_t>(std::min(255u, v * 255u / a));
  });
}

}  // namespace quarne::color
