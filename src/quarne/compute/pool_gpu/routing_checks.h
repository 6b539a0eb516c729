// Walks over a whole GPU batch before anything is uploaded: whether a size,
// a storage, a resampling table, a work bound, a dispatch grid or a second or
// third image forbids the GPU. Each answers true when the batch must stay on
// the host; every error of the queries they make counts as such an answer.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// Pixels any one image of a GPU batch may hold.
inline constexpr std::uint64_t GPU_MAX_BATCH_PIXELS = 16'777'216;
// Shader work items one operation may cost.
inline constexpr std::uint64_t GPU_MAX_OP_WORK_ITEMS = 2'147'483'648;

// The storages the histogram shaders read; their results keep them.
bool gpu_histogram_storage(raster::DynamicVariant v);

// Sizes and storages followed through the batch.
bool gpu_dimensions_require_cpu(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                                std::optional<Mode> mode);

// Some dispatch would need more than `limit` workgroups in one dimension.
// `packed_grey` says that a lone Pad runs on packed grey words.
bool gpu_dispatch_dimensions_require_cpu(std::span<const PipelineOp> ops, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t limit,
                                         std::optional<Mode> mode, bool packed_grey);

// The size walk plus the rules for second and third images.
bool gpu_pipeline_requires_cpu(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                               std::span<const AuxiliaryImages> aux,
                               std::optional<Mode> mode);

// A two-input batch on an empty image may return at once: every operation
// has one 8-bit second image of the image's size and passes the rules.
bool gpu_empty_two_input_inputs_are_safe(std::span<const PipelineOp> ops,
                                         const raster::DynamicImage& image,
                                         std::span<const AuxiliaryImages> aux);

}  // namespace quarne::compute::pool_gpu
