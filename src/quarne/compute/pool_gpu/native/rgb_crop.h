// Native crop of packed RGB: three bytes a pixel, four pixels to three
// words, the source uploaded as stored and only the crop read back.
#pragma once
#include <cstdint>
#include <optional>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

struct NativeRgbCropPlan {
  std::uint64_t source_bytes = 0;  // width × height × 3
  std::uint64_t output_bytes = 0;  // crop width × crop height × 3
  std::uint64_t source_buffer_size = 0;
  std::uint64_t output_buffer_size = 0;
  std::uint32_t crop_width = 0;
  std::uint32_t crop_height = 0;
  std::uint32_t output_word_count = 0;
  std::uint32_t output_pixel_groups = 0;  // four pixels each
  std::uint32_t working_words = 0;
  std::uint32_t workgroups = 0;
  bool operator==(const NativeRgbCropPlan&) const = default;
};

// The box's four fields read as unsigned: a negative coordinate never plans.
std::optional<NativeRgbCropPlan> plan_gpu_native_rgb_crop(std::uint32_t width,
                                                          std::uint32_t height,
                                                          std::uint32_t left, std::uint32_t upper,
                                                          std::uint32_t right, std::uint32_t lower,
                                                          const DeviceLimits& limits);

Result<raster::DynamicImage> execute_native_rgb_crop(GpuInner& gpu,
                                                     const raster::DynamicImage& image,
                                                     std::uint32_t left, std::uint32_t top,
                                                     const NativeRgbCropPlan& plan,
                                                     BufferPool& set);

}  // namespace quarne::compute::pool_gpu
