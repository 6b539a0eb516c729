// Native paths that combine an image with a second byte plane: the masked
// composite of two images of one layout, an "L" mask put as the alpha of an
// RGB or RGBA image, and a constant alpha put on an RGB image.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/image/image.h"
#include "quarne/mode.h"
#include "quarne/ops/params.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// Packed composite layout: bit 0 admitted, bits 8-15 the image's channel
// count c, bits 16-23 the mask's channel count mc, bits 24-31 the mask byte
// mi read per pixel; 0 refuses.
std::uint32_t gpu_native_composite_layout(const raster::DynamicImage& image,
                                          std::optional<Mode> mode,
                                          const Image& operand,
                                          const raster::DynamicImage& operand_pixels,
                                          const Image& mask,
                                          const raster::DynamicImage& mask_pixels,
                                          bool mask_alpha);

// The composite's word grid: g = ceil(words / 64) workgroups folded into
// x = min(g, limit) by y = ceil(g / x); none when it cannot fit.
struct NativeCompositeGrid {
  std::uint64_t groups = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
std::optional<NativeCompositeGrid> native_composite_grid(std::uint64_t words,
                                                         std::uint32_t max_workgroups);

Result<raster::DynamicImage> execute_native_composite(GpuInner& gpu,
                                                      const raster::DynamicImage& image,
                                                      const raster::DynamicImage& operand,
                                                      const raster::DynamicImage& mask,
                                                      std::uint32_t c, std::uint32_t mc,
                                                      std::uint32_t mi, BufferPool& set);

// Sizes of one put-alpha dispatch, 16 × 16 workgroups of pixels. The RGBA
// put-alpha-data plan keeps no output padded size of its own (it equals the
// output length); the put-alpha plan has no mask.
struct NativePutAlphaPlan {
  std::uint64_t input_len = 0;
  std::uint64_t input_padded = 0;
  std::uint64_t mask_len = 0;
  std::uint64_t mask_padded = 0;
  std::uint64_t output_len = 0;
  std::uint64_t output_padded = 0;
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
  bool operator==(const NativePutAlphaPlan&) const = default;
};
std::optional<NativePutAlphaPlan> plan_native_rgb_put_alpha_data_dispatch(
    std::uint32_t width, std::uint32_t height, const DeviceLimits& limits);
std::optional<NativePutAlphaPlan> plan_native_rgba_put_alpha_data_dispatch(
    std::uint32_t width, std::uint32_t height, const DeviceLimits& limits);
std::optional<NativePutAlphaPlan> plan_native_rgb_put_alpha_dispatch(std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     const DeviceLimits& limits);

Result<raster::DynamicImage> execute_native_rgb_put_alpha_data(GpuInner& gpu,
                                                               const raster::DynamicImage& image,
                                                               const raster::DynamicImage& mask,
                                                               const NativePutAlphaPlan& plan,
                                                               BufferPool& set);
Result<raster::DynamicImage> execute_native_rgba_put_alpha_data(GpuInner& gpu,
                                                                const raster::DynamicImage& image,
                                                                const raster::DynamicImage& mask,
                                                                const NativePutAlphaPlan& plan,
                                                                BufferPool& set);
Result<raster::DynamicImage> execute_native_rgb_put_alpha(GpuInner& gpu,
                                                          const raster::DynamicImage& image,
                                                          std::uint8_t alpha,
                                                          const NativePutAlphaPlan& plan,
                                                          BufferPool& set);

// Whether the entry below may take the operation (by kind only).
bool gpu_native_composite_candidate(const PipelineOp& op);

// Which path a one-operation batch is offered to, with the inputs it reads.
struct NativeCompositeOffer {
  enum class Road : std::uint8_t { Composite, RgbData, RgbaData, RgbConstant };
  Road road = Road::Composite;
  std::uint32_t layout = 0;  // the packed composite layout
  SharedDynamicImage operand;
  SharedDynamicImage mask;
  std::uint8_t alpha = 0;
};
std::optional<NativeCompositeOffer> gpu_native_composite_offer(
    std::span<const PipelineOp> ops, const raster::DynamicImage& image,
    std::optional<Mode> mode);

// The batch entry's case for a one-operation batch: none when no path here
// admits it, else the path's result or error, which is the batch's.
std::optional<Result<raster::DynamicImage>> gpu_native_composite_put_alpha(
    GpuInner& gpu, std::span<const PipelineOp> ops, const raster::DynamicImage& image,
    std::optional<Mode> mode);

}  // namespace quarne::compute::pool_gpu
