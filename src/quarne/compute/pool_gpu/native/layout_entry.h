// The native crop, merge, pad and paste paths as the batch policy's entries
// call them: each answers nothing when its admission or plan refuses the
// batch, else the path's result or error, which is the batch's.
#pragma once
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

using NativeAnswer = std::optional<Result<raster::DynamicImage>>;

NativeAnswer run_native_rgb_crop(GpuInner& gpu, std::span<const PipelineOp> ops,
                                 const raster::DynamicImage& image,
                                 std::optional<Mode> mode);
NativeAnswer run_native_rgb_luma_merge(GpuInner& gpu, std::span<const PipelineOp> ops,
                                       const raster::DynamicImage& image,
                                       std::optional<Mode> mode);
NativeAnswer run_native_masked_byte_paste(GpuInner& gpu, std::span<const PipelineOp> ops,
                                          const raster::DynamicImage& image,
                                          std::optional<Mode> mode);
NativeAnswer run_native_hsv_pad(GpuInner& gpu, std::span<const PipelineOp> ops,
                                const raster::DynamicImage& image,
                                std::optional<Mode> mode);
NativeAnswer run_native_rgb_to_rgba_paste(GpuInner& gpu, std::span<const PipelineOp> ops,
                                          const raster::DynamicImage& image,
                                          std::optional<Mode> mode);
NativeAnswer run_native_byte_paste(GpuInner& gpu, std::span<const PipelineOp> ops,
                                   const raster::DynamicImage& image,
                                   std::optional<Mode> mode);

// A Merge into RGB, a Pad to a width of whole words or a Paste that one of
// these paths may take (by the operation and its inputs' modes only).
bool gpu_native_layout_candidate(const PipelineOp& op);

}  // namespace quarne::compute::pool_gpu
