// Native pad of "HSV" rows stored as three opaque bytes a pixel, for the
// pads whose contained size is the image's own and whose width is the
// image's and a multiple of 4: whole rows copied, whole fill rows above and
// below.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/native/output_plans.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

struct NativeHsvPadPlan {
  std::uint64_t input_bytes = 0;  // width × height × 3
  std::uint64_t input_buffer_size = 0;
  NativeOutputLayout output;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  std::uint32_t top = 0;
  std::uint32_t fill = 0;
};

// Inputs above this many bytes stay on the host.
inline constexpr std::uint64_t NATIVE_HSV_PAD_MAX_INPUT = 67'108'864;

std::optional<NativeHsvPadPlan> plan_native_hsv_pad_dispatch(std::span<const PipelineOp> ops,
                                                             const raster::DynamicImage& image,
                                                             std::optional<Mode> mode,
                                                             const DeviceLimits& limits);

Result<raster::DynamicImage> execute_native_hsv_pad(GpuInner& gpu,
                                                    const raster::DynamicImage& image,
                                                    const NativeHsvPadPlan& plan, BufferPool& set);

}  // namespace quarne::compute::pool_gpu
