// Native paste paths on the stored bytes: a masked paste with an "L" mask
// between images of one layout ("L", "LA", "PA", "RGB", "HSV", "RGBA"), an
// unmasked paste of "RGB" onto "RGBA", and an unmasked paste between "L",
// "LA" or "RGB" images. The source's top-left corner lies at a signed
// offset of the destination; every destination pixel finds its source
// pixel on its own, so a source larger than the destination, or partly
// outside it, is clipped to the intersection.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/mode.h"
#include "quarne/ops/params.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// The parameter block every native paste shader reads, field by field.
struct PasteParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t destination_pixels = 0;
  std::uint32_t word_count = 0;
  std::int32_t paste_x = 0;
  std::int32_t paste_y = 0;
  std::uint32_t mask_word_offset = 0;  // a masked paste's mask, in words of the second input
  std::uint32_t workgroups_x = 0;      // the row length of a folded grid
  std::uint32_t bytes_per_pixel = 0;   // the same-layout paste's pixel size
};
std::array<std::uint32_t, 12> paste_param_words(const PasteParams& p);

struct NativeMaskedPastePlan {
  SharedDynamicImage source;
  SharedDynamicImage mask;
  Mode mode = Mode::L;  // L, LA, PA, RGB, HSV or RGBA
  std::int32_t offset_x = 0;
  std::int32_t offset_y = 0;
  std::uint64_t image_bytes = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t mask_bytes = 0;
  std::uint64_t image_buffer_size = 0;
  std::uint64_t source_buffer_size = 0;
  std::uint64_t mask_buffer_size = 0;
  std::uint64_t auxiliary_size = 0;  // source then mask buffer
  std::uint32_t image_pixels = 0;
  std::uint32_t source_pixels = 0;
  std::uint32_t image_words = 0;
  std::uint32_t workgroups = 0;  // x × y
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
  std::uint8_t channels = 0;
};

// The masked paste of a one-operation batch, or none.
std::optional<NativeMaskedPastePlan> plan_native_masked_paste(std::span<const PipelineOp> ops,
                                                              const raster::DynamicImage& image,
                                                              std::optional<Mode> mode,
                                                              const DeviceLimits& limits);

struct NativeShaderChoice {
  std::string_view variant;
  std::string_view file;
};
std::optional<NativeShaderChoice> gpu_native_masked_byte_paste_shader(Mode mode,
                                                                      std::uint8_t channels);

Result<raster::DynamicImage> execute_native_masked_byte_paste(GpuInner& gpu,
                                                              const raster::DynamicImage& image,
                                                              const NativeMaskedPastePlan& plan,
                                                              BufferPool& set);

struct NativeRgbToRgbaPastePlan {
  std::uint64_t destination_bytes = 0;  // destination pixels × 4
  std::uint64_t source_bytes = 0;       // source pixels × 3
  std::uint64_t source_buffer_size = 0;
  std::uint64_t total_upload = 0;
  std::uint32_t destination_pixels = 0;
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
};

// (offset x, offset y) of an admitted RGB-onto-RGBA paste.
std::optional<std::pair<std::int32_t, std::int32_t>> gpu_native_rgb_to_rgba_paste_layout(
    const PipelineOp& op, const raster::DynamicImage& image, const raster::DynamicImage& source,
    std::optional<Mode> mode);
std::optional<NativeRgbToRgbaPastePlan> plan_gpu_native_rgb_to_rgba_paste(
    std::uint32_t width, std::uint32_t height, std::uint32_t source_width,
    std::uint32_t source_height, const DeviceLimits& limits);
Result<raster::DynamicImage> execute_native_rgb_to_rgba_paste(
    GpuInner& gpu, const raster::DynamicImage& image, const raster::DynamicImage& source,
    std::int32_t offset_x, std::int32_t offset_y, const NativeRgbToRgbaPastePlan& plan,
    BufferPool& set);

struct NativeBytePasteLayout {
  std::int32_t offset_x = 0;
  std::int32_t offset_y = 0;
  std::uint8_t channels = 0;
};
struct NativeBytePastePlan {
  std::uint64_t destination_bytes = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t destination_buffer_size = 0;
  std::uint64_t source_buffer_size = 0;
  std::uint32_t destination_pixels = 0;
  std::uint32_t word_count = 0;
  std::uint32_t workgroups = 0;
  std::uint8_t channels = 0;
};
std::optional<NativeBytePasteLayout> gpu_native_byte_paste_layout(
    const PipelineOp& op, const raster::DynamicImage& image, const raster::DynamicImage& source,
    std::optional<Mode> mode);
std::optional<NativeBytePastePlan> plan_gpu_native_byte_paste(
    std::uint32_t width, std::uint32_t height, std::uint32_t source_width,
    std::uint32_t source_height, std::uint8_t channels, const DeviceLimits& limits);
Result<raster::DynamicImage> execute_native_byte_paste(GpuInner& gpu,
                                                       const raster::DynamicImage& image,
                                                       const raster::DynamicImage& source,
                                                       std::int32_t offset_x, std::int32_t offset_y,
                                                       const NativeBytePastePlan& plan,
                                                       BufferPool& set);

}  // namespace quarne::compute::pool_gpu
