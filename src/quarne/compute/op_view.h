// Small helpers the compute core uses on pixel storage.
#pragma once
#include <cstdint>

#include "quarne/raster/dynamic.h"

namespace quarne::compute {

// Samples held by the storage (all channels).
inline std::uint64_t sample_count(const raster::DynamicImage& image) {
  return image.visit([](const auto& b) -> std::uint64_t { return b.samples().size(); });
}

// Byte size of the storage: samples times 1, 2 or 4 bytes.
inline std::uint64_t byte_len(const raster::DynamicImage& image) {
  return image.as_bytes().size();
}

}  // namespace quarne::compute
