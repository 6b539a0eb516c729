// Helpers shared by the drawing tests.
#pragma once
#include <cstdint>

#include "quarne/draw/canvas.h"

namespace quarne::draw::testing {

// An ink from its four 8-bit channels, red lowest.
inline Ink rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | g << 8 | b << 16 | a << 24;
}

}  // namespace quarne::draw::testing
