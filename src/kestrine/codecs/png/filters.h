// The PNG row predictors, shared by filtering and unfiltering.
#pragma once
#include <cstdint>
#include <cstdlib>

namespace kestrine::codecs::png {

// Predictor F from a (left), b (above) and c (above left); Paeth breaks ties
// towards a, then b. Written without branches so that row loops vectorise.
template <int F>
inline std::uint8_t predict(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  if constexpr (F == 0) return 0;
  if constexpr (F == 1) return a;
  if constexpr (F == 2) return b;
  if constexpr (F == 3) return static_cast<std::uint8_t>((unsigned{a} + unsigned{b}) >> 1);
  if constexpr (F == 4) {
    // Distances of p = a + b - c from a, b and c.
    const int pa = std::abs(int{b} - int{c});
    const int pb = std::abs(int{a} - int{c});
    const int pc = std::abs(int{a} + int{b} - 2 * int{c});
    const std::uint8_t b_or_c = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : b_or_c;
  }
}

}  // namespace kestrine::codecs::png
