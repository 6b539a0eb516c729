// Which batches the GPU road takes so far: the one-image operations whose
// shaders are proven against the CPU and need no table (invert, the
// channel-op invert, constant, duplicate, transpose, posterize, solarize,
// brightness, contrast first in a batch, colour saturation, grayscale,
// conversion, flip, mirror, crop, crop border, expand, offset, reduce,
// resize, pad and fit (with the contain, cover, scale and thumbnail that
// normalisation turns into resizes), the kernel, order-statistic and
// sharpness filters, and the transforms whose own map "transform.wgsl" is
// proven to evaluate as the CPU does), the table and histogram operations,
// spread and noise on host-drawn maps, leading drawing operations on
// host-drawn canvases, put data and put alpha from an image, and the channel
// operations, pastes, composites and merges on a second image of the storage
// they need, on 8-bit L, LA, RGB and RGBA images and on the logical modes
// stored in them (and 16-bit grey) once their batch is proven on that mode,
// with colorize and palette remapping of grey images and LAB conversion of
// RGB ones through host-built tables and the box and Gaussian blurs as
// separable box passes; everything else stays on the host.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"

namespace quarne::compute::pool_gpu {

struct GpuLayoutFacts;

class GpuInner;

// The layer's default limit of workgroups in one dispatch dimension.
inline constexpr std::uint32_t ROAD_MAX_WORKGROUPS_PER_DIMENSION = 65'535;

// Whether the road has a shader for the operation.
bool single_chunk_has_shader(const PipelineOp& op);
// The neighbourhood filters among them: one dispatch of the registered
// shader on the transport words.
bool single_chunk_has_filter_shader(const PipelineOp& op);

// The box and Gaussian blurs: horizontal passes, then as many vertical ones.
bool single_chunk_is_blur(const PipelineOp& op);

// The lookup-table and histogram operations among them: a table in the
// lookup arena, or gather, table and remap passes over the histogram buffer.
bool single_chunk_has_table_shader(const PipelineOp& op);

// Whether the operation combines the image with a second one (a merge with
// its other bands).
bool single_chunk_reads_second_image(const PipelineOp& op);

// Drawing operations run only at the start of a batch, where the host draws
// them before the batch and the shader copies each drawn canvas: why not,
// or none.
std::optional<std::string> single_chunk_draw_refusal(std::span<const PipelineOp> ops);

// Whether the operation leaves packed grey samples (four a word), so that
// it can only end a batch.
bool single_chunk_ends_packed_luma(const PipelineOp& op);

// Why the road cannot take this batch on this image, or none when it can.
// `known` carries the batch's typed resize facts when the caller has them,
// `layout` the packed layouts the batch proved (none: every pass on words),
// `geometry` per operation whether a Transform samples at host-computed
// positions, as the batch's road decided it (empty: worked out here).
std::optional<std::string> single_chunk_refusal(std::span<const PipelineOp> ops,
                                                const raster::DynamicImage& image,
                                                const ModeText& mode,
                                                TypedResizeFactsOnce* known = nullptr,
                                                const GpuLayoutFacts* layout = nullptr,
                                                std::span<const std::uint8_t> geometry = {});

}  // namespace quarne::compute::pool_gpu
