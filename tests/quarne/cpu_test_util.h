// Byte-level builders for tests of the CPU entries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "mode_test_util.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_cpu::ops::testing {

// The image an entry made; throws with the error's text when it failed.
inline raster::DynamicImage ok(EntryResult r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

// An 8-bit image of c channels over the given bytes; throws when they do not fit.
inline raster::DynamicImage img8(std::uint32_t w, std::uint32_t h, unsigned c,
                                 std::vector<std::uint8_t> bytes) {
  return ok(wrap_bytes(w, h, raster::ByteSamples(bytes.begin(), bytes.end()), c, true));
}

// n pseudo-random bytes from seed.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

inline std::vector<std::uint8_t> bytes_of(const raster::DynamicImage& i) {
  return {i.as_bytes().begin(), i.as_bytes().end()};
}

}  // namespace quarne::compute::pool_cpu::ops::testing
