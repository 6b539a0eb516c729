// 8-bit storage from raw interleaved bytes of one to four channels.
#pragma once
#include <cstdint>
#include <vector>

#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::image_utils {

// Consumes `bytes` as the samples (no copy; surplus bytes are dropped).
// Errors, in order: channel count outside 1..4, the size checks (a zero side
// allowed only with allow_empty), then a vector shorter than w × h × channels.
Result<raster::DynamicImage> raw_bytes_to_image_with_empty(std::uint32_t width,
                                                           std::uint32_t height,
                                                           raster::ByteSamples bytes,
                                                           std::uint64_t channels,
                                                           bool allow_empty);

}  // namespace quarne::image_utils
