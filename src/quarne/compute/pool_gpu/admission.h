// Which operations the GPU may take, decided on the host from an
// operation's parameters and from the image's storage and mode text before
// any device work. A predicate answers yes only where the shader's result is
// proven to be the CPU's to the byte; every failed rule, including a failing
// size check, is a plain "no". Only validate_gpu_operations reports an error.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "quarne/error.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

using ModeView = std::optional<Mode>;

// Storage kind codes of the auxiliary-image rules: Luma8 0, LumaA8 1, Rgb8 2,
// Rgba8 3, Luma16 5, LumaA16 6, Rgb16 7, Rgba16 8, Rgb32F 9, Rgba32F 10.
std::uint32_t gpu_storage_kind(raster::DynamicVariant v);
inline constexpr std::uint32_t KIND_LUMA16 = 5;

// Rgba8 storage holding exactly four bytes a pixel: "F" and "I" words.
bool gpu_word_samples(const raster::DynamicImage& image);

// The operation's parameters lie in the range its shader is proven for.
// Brightness and Sharpness replay the CPU's and the shader's arithmetic for
// every input byte (pair) of the factor.
bool gpu_operation_is_safe(const PipelineOp& op);

// Every operation admitted, with the "I" filter exceptions; otherwise
// ValueError "GPU operation '{}' exceeds the bounded shader safety limits".
Result<void> validate_gpu_operations(std::span<const PipelineOp> ops,
                                     const raster::DynamicImage& image, ModeView mode);

// The first operation before the last one that leaves another mode than it
// receives (tracked from mode as every back end tracks it) or that only
// ends a batch (GPU_CHANGES_MODE): the later operations are planned for
// the batch's input mode alone, so the batch is cut after it.
std::optional<std::size_t> gpu_nonterminal_mode_change(std::span<const PipelineOp> ops,
                                                       ModeView mode);

// ---- 16-bit grey, logical modes, "F" and "I" -------------------------------------

bool gpu_luma16_geometry_is_supported(std::span<const PipelineOp> ops,
                                      const raster::DynamicImage& image, ModeView mode);
bool gpu_luma16_convert_is_supported(std::span<const PipelineOp> ops,
                                     raster::DynamicVariant storage);
bool gpu_logical_mode_is_supported(std::span<const PipelineOp> ops,
                                   const raster::DynamicImage& image, ModeView mode);
bool gpu_float_filter_is_supported(std::span<const PipelineOp> ops,
                                   const raster::DynamicImage& image);
bool gpu_int_filter_is_supported(std::span<const PipelineOp> ops,
                                 const raster::DynamicImage& image);
bool gpu_int_filter_resize_chain_is_supported(std::span<const PipelineOp> ops,
                                              const raster::DynamicImage& image);
bool gpu_palette_first_rgb_merge_is_supported(const PipelineOp& op, ModeView mode);

// ---- native-byte inputs ------------------------------------------------------------
// Each takes a batch of exactly one operation (two for the LA Sharpness
// with its PutPixel) on the image's own bytes.

bool gpu_native_grayscale_rgb_input(std::span<const PipelineOp> ops,
                                    const raster::DynamicImage& image, ModeView mode);
bool gpu_native_sharpness_l_input(std::span<const PipelineOp> ops,
                                  const raster::DynamicImage& image, ModeView mode);
bool gpu_native_sharpness_la_input(std::span<const PipelineOp> ops,
                                   const raster::DynamicImage& image, ModeView mode);
bool gpu_native_sharpness_rgb_input(std::span<const PipelineOp> ops,
                                    const raster::DynamicImage& image, ModeView mode);
bool gpu_native_reduce_rgb_input(std::span<const PipelineOp> ops,
                                 const raster::DynamicImage& image, ModeView mode);
bool gpu_packed_luma_order_statistic_input(std::span<const PipelineOp> ops,
                                           const raster::DynamicImage& image, ModeView mode);
bool gpu_packed_native_byte_filter_input(std::span<const PipelineOp> ops,
                                         const raster::DynamicImage& image, ModeView mode);

// The byte offset of the pixel and the 16-bit value (alpha × 256 + grey)
// that a PutPixel writes in front of an LA Sharpness.
struct SharpnessPutPixel {
  std::uint32_t byte_offset = 0;
  std::uint16_t value = 0;
  bool operator==(const SharpnessPutPixel&) const = default;
};
std::optional<SharpnessPutPixel> gpu_native_sharpness_la_putpixel(
    std::span<const PipelineOp> ops, const raster::DynamicImage& image, ModeView mode);

std::optional<std::uint32_t> gpu_native_multiply_channels(raster::DynamicVariant storage,
                                                          ModeView mode);
// (accepted, channel count)
std::pair<bool, std::uint32_t> gpu_native_expand_channels(std::span<const PipelineOp> ops,
                                                          const raster::DynamicImage& image,
                                                          ModeView mode);
std::pair<bool, std::uint32_t> gpu_native_extract_band_channels(
    std::span<const PipelineOp> ops, const raster::DynamicImage& image, ModeView mode);

// ---- Contrast midpoint -------------------------------------------------------------

std::optional<std::uint8_t> gpu_contrast_mean(const raster::DynamicImage& image, ModeView mode);
std::optional<std::uint8_t> gpu_contrast_mean_after_exact_prefix(
    const raster::DynamicImage& image, std::span<const PipelineOp> ops, ModeView mode);

// ---- batch plan helpers ----------------------------------------------------------

// The transport mode code after the operation.
std::uint32_t gpu_mode_after_op(std::uint32_t mode_code, const PipelineOp& op);

}  // namespace quarne::compute::pool_gpu
