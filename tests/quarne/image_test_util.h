// Shared core images for tests.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mode_test_util.h"
#include "quarne/image/image.h"

namespace quarne::testing {

// An image owning `pixels`, with an explicit mode if one is given.
inline SharedImage shared(raster::DynamicImage pixels, std::optional<Mode> mode = std::nullopt) {
  return std::make_shared<const Image>(Image::from_dynamic(std::move(pixels), mode));
}

// The same over a copy of `pixels`, which the caller keeps.
inline SharedImage shared_copy(const raster::DynamicImage& pixels,
                               std::optional<Mode> mode = std::nullopt) {
  auto copy = pixels.clone();
  if (!copy) throw std::runtime_error(copy.error().display());
  return shared(std::move(*copy), mode);
}

// A new zero-filled image of `mode`.
inline SharedImage image_of(std::uint32_t w, std::uint32_t h, Mode mode = Mode::RGBA) {
  auto image = Image::new_image(mode, w, h, 0);
  if (!image) throw std::runtime_error(image.error().display());
  return std::make_shared<const Image>(std::move(*image));
}

// The pixel bytes of a materialised result; empty for an error.
inline std::vector<std::uint8_t> pixels_of(const Result<SharedPixels>& r) {
  if (!r) return {};
  const auto bytes = (*r)->as_bytes();
  return {bytes.begin(), bytes.end()};
}

}  // namespace quarne::testing
