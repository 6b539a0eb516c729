// Layout predicates of the offset and pixel-write rows. Like every rule they
// read sizes, modes and payloads, never pixels.
#pragma once
#include <cstdint>
#include <optional>

#include "quarne/compute/mod.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// A 16-bit grey image the offset kernel takes: width × height samples below 2^31.
bool has_vectorized_luma16_offset(const raster::DynamicImage& image, const ModeText& mode);

// Channel count of a single pixel write.
std::optional<std::uint8_t> native_putpixel_layout(raster::DynamicVariant v, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
