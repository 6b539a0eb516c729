// Small builders for storage in tests.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "quarne/raster/dynamic.h"

namespace quarne::raster::testing {

template <class B>
DynamicImage make(std::uint32_t w, std::uint32_t h, std::vector<typename B::Subpixel> s) {
  auto b = B::from_raw(w, h, Samples<typename B::Subpixel>(s.begin(), s.end()));
  if (!b) throw std::runtime_error("test image: too few samples");
  return DynamicImage(std::move(*b));
}

// A zero-filled w × h image of storage B.
template <class B>
DynamicImage blank(std::uint32_t w, std::uint32_t h) {
  auto b = B::create(w, h);
  if (!b) throw std::runtime_error(b.error().display());
  return DynamicImage(std::move(*b));
}

template <class B>
std::vector<typename B::Subpixel> samples_of(const B& b) {
  return {b.samples().begin(), b.samples().end()};
}

// An "F" or "I" image from its 32-bit sample words, stored as the RGBA
// words those modes travel in.
inline DynamicImage words_image(const std::vector<std::uint32_t>& w, std::uint32_t width,
                                std::uint32_t height) {
  ByteSamples bytes(w.size() * 4);
  if (!w.empty()) std::memcpy(bytes.data(), w.data(), bytes.size());
  auto b = Rgba8Buffer::from_raw(width, height, std::move(bytes));
  if (!b) throw std::runtime_error("test image: too few samples");
  return DynamicImage(std::move(*b));
}

// The 32-bit sample words of such an image.
inline std::vector<std::uint32_t> image_words(const DynamicImage& image) {
  const auto b = image.as_bytes();
  std::vector<std::uint32_t> w(b.size() / 4);
  std::memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}

// The bits of a float as one 32-bit word.
inline std::uint32_t f32_word(float f) { return std::bit_cast<std::uint32_t>(f); }

// Random finite f32 words of both signs with exponents in [-spread, spread]
// and a zero about every zero_every samples, so that no window sums exactly.
inline std::vector<std::uint32_t> random_f32_words(std::size_t n, std::uint32_t seed, int spread,
                                                   unsigned zero_every) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-spread, spread);
  std::vector<std::uint32_t> w(n);
  for (auto& b : w) {
    const float v = g() % zero_every == 0 ? 0.0f : std::ldexp(mantissa(g), exponent(g));
    b = std::bit_cast<std::uint32_t>(v);
  }
  return w;
}

}  // namespace quarne::raster::testing
