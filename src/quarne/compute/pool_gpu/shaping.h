// How a GPU result gets back the layout the CPU would give it: the colour
// type the batch's operations leave, and the shaping of a result read back
// as transport words.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// The colour type (0 L, 1 LA, 2 RGB, 3 RGBA) a conversion or merge to target
// leaves; none for the targets that keep it ("P", "1").
std::optional<std::uint8_t> target_color_type(Mode target);

// The colour type (0 L, 1 LA, 2 RGB, 3 RGBA) the last operation that fixes
// one leaves; none when no operation changes it. PutAlpha is shaped apart.
std::optional<std::uint8_t> gpu_output_color_type(std::span<const PipelineOp> ops);

// A result read back as transport words (RGBA, or RGB for an RGB source)
// brought to the layout of the batch's result: grey alpha or RGBA after a
// PutAlpha, the colour type the batch leaves, else the source's storage.
Result<raster::DynamicImage> shape_transport_result(raster::DynamicImage result,
                                                    std::span<const PipelineOp> ops,
                                                    raster::DynamicVariant source);

}  // namespace quarne::compute::pool_gpu
