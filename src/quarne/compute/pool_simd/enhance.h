// Brightness and contrast on 16-lane tables; colour saturation stays on the
// CPU. Results equal the CPU reference byte for byte.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// C channels, of which the first N change (the others pass through).
struct EnhanceLayout {
  std::uint8_t channels = 0;
  std::uint8_t changed = 0;
  friend bool operator==(const EnhanceLayout&, const EnhanceLayout&) = default;
};

std::optional<std::uint8_t> native_brightness_layout(raster::DynamicVariant v, const ModeText& mode);
std::optional<EnhanceLayout> native_enhance_layout(raster::DynamicVariant v, const ModeText& mode);
std::optional<EnhanceLayout> native_sharpness_layout(raster::DynamicVariant v, const ModeText& mode);

// Entry i = the CPU's byte of i × factor (computed in double, clamped,
// truncated; NaN and negatives give 0).
std::array<std::uint8_t, 256> brightness_lut(double factor);

// Every byte b of bytes becomes table[b].
void native_all_channel_transform_bytes(std::span<std::uint8_t> bytes,
                                        const std::array<std::uint8_t, 256>& table);

// Brightness on a buffer the caller owns: through table, or by a right shift
// of shift bits when shift is set. False, with nothing changed, for a layout
// or size it does not take. Alpha is kept except for "CMYK".
bool native_brightness_transform_in_place(raster::DynamicImage& image, const ModeText& mode,
                                          const std::array<std::uint8_t, 256>& table,
                                          std::optional<unsigned> shift);

Result<raster::DynamicImage> simd_brightness(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_contrast(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_color_saturation(const raster::DynamicImage&, const PipelineOp&, const ModeText&);

}  // namespace quarne::compute::pool_simd
