// Mode conversion on 16-byte vectors: which images the vectorised back end
// converts, the description of one conversion, its byte kernels and the
// adapters of Convert and ConvertLab. Every result equals the CPU
// reference conversion byte for byte.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/grey.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// One conversion from an 8-bit layout to a target mode.
struct NativeConvertLayout {
  std::uint64_t source_channels = 0;  // 1 to 4
  std::uint64_t target_channels = 0;
  bool source_grey = false;  // source_channels below 3
  bool source_rgbx = false;
  bool target_grey = false;  // "L" or "LA"
  bool target_cmyk = false;
  bool target_hsv = false;
  bool target_ycbcr = false;
  bool target_i = false;
  bool target_f = false;
  friend bool operator==(const NativeConvertLayout&, const NativeConvertLayout&) = default;
};

// The layout of converting (variant, mode) to target, or none: "P", "1",
// "RGBa" to "L" and storages without an 8-bit byte layout.
std::optional<NativeConvertLayout> native_convert_layout(raster::DynamicVariant v, Mode target,
                                                         const ModeText& mode);

// Whether simd_convert takes image to target. A matrix is always refused.
bool native_convert_supported_for_image(const raster::DynamicImage& image, Mode target,
                                        const SharedDoubles& matrix, const ModeText& mode);

// The general kernel: the image's bytes converted as layout says, or none
// when the byte length does not match. A failed allocation is an error.
Result<std::optional<NativeConvertOutput>> native_convert_bytes(const raster::DynamicImage& image,
                                                                const NativeConvertLayout& layout);
// RGB to (R, G, B, 255), four pixels a block with a scalar tail.
Result<std::optional<NativeConvertOutput>> native_rgb_to_rgba_bytes(const raster::DynamicImage& image);
// L to (L, L, L, 255), LA to (L, L, L, A) and RGBA to (grey, A).
Result<std::optional<NativeConvertOutput>> native_luma_to_rgba_bytes(const raster::DynamicImage& image);
Result<std::optional<NativeConvertOutput>> native_luma_alpha_to_rgba_bytes(const raster::DynamicImage& image);
Result<std::optional<NativeConvertOutput>> native_rgba_to_la_bytes(const raster::DynamicImage& image);

// k pixels of layout's source channels, the first k × source channels of
// src (16 bytes readable), as target pixels in the first k × target
// channels bytes of the result; none when either does not fit in 16 bytes.
std::optional<std::array<std::uint8_t, 16>> native_convert_layout_block(const std::uint8_t* src,
                                                                        const NativeConvertLayout& layout,
                                                                        unsigned k);

Result<raster::DynamicImage> simd_convert(const raster::DynamicImage&, const PipelineOp&, const ModeText&);
Result<raster::DynamicImage> simd_convert_lab(const raster::DynamicImage&, const PipelineOp&, const ModeText&);

}  // namespace quarne::compute::pool_simd
