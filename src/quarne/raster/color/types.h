// The four pixel types over 8-bit, 16-bit and float samples.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

#include "quarne/error.h"

namespace quarne::raster::color {

// A pixel is a fixed group of N samples; N alone tells the layout apart:
// 1 grey, 2 grey+alpha, 3 red/green/blue, 4 red/green/blue/alpha.
template <class T, std::size_t N>
struct ColorPixel {
  static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                std::is_same_v<T, float>);
  static_assert(N >= 1 && N <= 4);
  using Subpixel = T;
  static constexpr std::size_t CHANNEL_COUNT = N;
  static constexpr std::string_view NAME = N == 1   ? "Luma"
                                           : N == 2 ? "LumaA"
                                           : N == 3 ? "Rgb"
                                                    : "Rgba";

  std::array<T, N> data{};

  constexpr T& operator[](std::size_t i) { return data[i]; }
  constexpr const T& operator[](std::size_t i) const { return data[i]; }
  constexpr std::span<const T, N> channels() const { return data; }
  bool operator==(const ColorPixel&) const = default;

  // Views a slice of exactly CHANNEL_COUNT samples in place.
  static Result<std::span<const T, N>> from_slice(std::span<const T> s) {
    if (s.size() != N) return fail(ZudError::value(slice_error()));
    return std::span<const T, N>(s.data(), N);
  }

 private:
  static std::string slice_error() {
    constexpr std::string_view texts[] = {"Luma expects 1 channel", "LumaA expects 2 channels",
                                          "Rgb expects 3 channels", "Rgba expects 4 channels"};
    return std::string(texts[N - 1]);
  }
};

template <class T> using Luma = ColorPixel<T, 1>;
template <class T> using LumaA = ColorPixel<T, 2>;
template <class T> using Rgb = ColorPixel<T, 3>;
template <class T> using Rgba = ColorPixel<T, 4>;

}  // namespace quarne::raster::color

namespace quarne::raster::traits {

// The interface every pixel type offers: its sample type and channel count.
template <class P>
concept Pixel = requires {
  typename P::Subpixel;
  { P::CHANNEL_COUNT } -> std::convertible_to<std::size_t>;
} && std::is_trivially_copyable_v<P>;

}  // namespace quarne::raster::traits
