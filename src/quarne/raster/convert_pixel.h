// One pixel of any storage layout in the fixed target layouts. The bulk
// conversions and mode preservation are loops over these.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "quarne/raster/color/from_color.h"

namespace quarne::raster::pixel {

// Any sample to 8 bits: 16-bit scaled, float by the float rule.
template <class S>
inline std::uint8_t sample8(S v) {
  if constexpr (std::is_same_v<S, std::uint8_t>) return v;
  else if constexpr (std::is_same_v<S, std::uint16_t>) return color::narrow16(v);
  else return color::float_to_u8(v);
}

// Grey of a grey layout to 8 bits; single-channel 16-bit grey is clamped.
template <class S, std::size_t N>
inline std::uint8_t grey_sample8(const S* p) {
  if constexpr (std::is_same_v<S, std::uint16_t> && N == 1) return color::clamp16(p[0]);
  else return sample8(p[0]);
}

template <class S, std::size_t N>
inline void rgb8_of(const S* p, std::uint8_t* out) {
  if constexpr (N <= 2) {
    const std::uint8_t g = grey_sample8<S, N>(p);
    out[0] = g;
    out[1] = g;
    out[2] = g;
  } else {
    out[0] = sample8(p[0]);
    out[1] = sample8(p[1]);
    out[2] = sample8(p[2]);
  }
}

template <class S, std::size_t N>
inline std::uint8_t alpha8_of(const S* p) {
  if constexpr (N == 2 || N == 4) return sample8(p[N - 1]);
  else return 255;
}

template <class S, std::size_t N>
inline std::uint8_t luma8_of(const S* p) {
  if constexpr (N <= 2) return grey_sample8<S, N>(p);
  else if constexpr (std::is_same_v<S, std::uint8_t>) return color::grey8(p[0], p[1], p[2]);
  else if constexpr (std::is_same_v<S, std::uint16_t>)
    return color::narrow16(color::grey16(p[0], p[1], p[2]));
  else return color::float_to_u8(color::grey_float(p[0], p[1], p[2]));
}

template <class S, std::size_t N>
inline std::uint16_t luma16_of(const S* p) {
  if constexpr (N <= 2) {
    if constexpr (std::is_same_v<S, std::uint8_t>) return color::widen8(p[0]);
    else if constexpr (std::is_same_v<S, std::uint16_t>) return p[0];
    else return color::float_to_u16(p[0]);
  } else if constexpr (std::is_same_v<S, std::uint8_t>) {
    return color::widen8(color::grey8(p[0], p[1], p[2]));
  } else if constexpr (std::is_same_v<S, std::uint16_t>) {
    return color::grey16(p[0], p[1], p[2]);
  } else {
    return color::float_to_u16(color::grey_float(p[0], p[1], p[2]));
  }
}

// One pass over the pixels of `in` into a fresh zeroed buffer of layout OutB.
template <class OutB, class InB, class F>
Result<OutB> map_pixels(const InB& in, F f) {
  auto out = OutB::create(in.width(), in.height());
  if (!out) return out;
  const auto* src = in.samples().data();
  auto* dst = out->inner_pixels_mut().data();
  const std::size_t n = in.pixel_count();
  for (std::size_t i = 0; i < n; ++i) f(src + i * InB::CHANNELS, dst + i * OutB::CHANNELS);
  return out;
}

}  // namespace quarne::raster::pixel
