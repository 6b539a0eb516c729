// Small builders for storage in tests.
#pragma once
#include <cstdint>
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

}  // namespace quarne::raster::testing
