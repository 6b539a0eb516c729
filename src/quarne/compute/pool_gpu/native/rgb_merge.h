// Native merge of three "L" planes into packed RGB: band 0 is the image
// being computed, bands 1 and 2 come from the operation; four pixels make
// three output words.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/image/image.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

struct NativeRgbMergePlan {
  std::uint64_t plane_bytes = 0;      // width × height
  std::uint64_t auxiliary_bytes = 0;  // bands 1 and 2 back to back
  std::uint64_t output_bytes = 0;     // 3 × plane bytes
  std::uint64_t plane_buffer_size = 0;
  std::uint64_t auxiliary_buffer_size = 0;
  std::uint64_t output_buffer_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixels = 0;
  std::uint32_t output_word_count = 0;
  std::uint32_t pixel_groups = 0;
  std::uint32_t grid_row_length = 0;  // workgroups x × 16
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
  std::uint32_t working_words = 0;
};

// The operation's three bands when a lone Merge of "L" bands into "RGB"
// applies to an "L" image of their size; none otherwise.
std::optional<std::span<const Image>> gpu_native_rgb_luma_merge_bands(
    std::span<const PipelineOp> ops, const raster::DynamicImage& image,
    std::optional<Mode> mode);

std::optional<NativeRgbMergePlan> plan_gpu_native_rgb_merge(std::uint32_t width,
                                                            std::uint32_t height,
                                                            const DeviceLimits& limits);

Result<raster::DynamicImage> execute_native_rgb_luma_merge(GpuInner& gpu,
                                                           const raster::DynamicImage& image,
                                                           std::span<const Image> bands,
                                                           const NativeRgbMergePlan& plan,
                                                           BufferPool& set);

}  // namespace quarne::compute::pool_gpu
