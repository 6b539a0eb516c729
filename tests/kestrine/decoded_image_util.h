// A DecodedImage of a mode, size and pixel bytes, with the colour type its
// mode takes; shared by the encoder tests.
#pragma once
#include <cstdint>
#include <utility>

#include "kestrine/types/image.h"

namespace kestrine {

inline DecodedImage make_image(ImageMode mode, std::uint32_t w, std::uint32_t h, Bytes pixels) {
  DecodedImage img;
  img.mode = mode;
  img.color_type = expected_color_type(mode);
  img.width = w;
  img.height = h;
  img.pixels = std::move(pixels);
  return img;
}

}  // namespace kestrine
