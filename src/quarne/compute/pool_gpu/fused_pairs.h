// Adjacent operations that run as one GPU dispatch, and the shaping of a
// PutAlpha result into the image the CPU would have produced.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// Operation i is Multiply and i + 1 is Screen on the same second image (the
// same shared pixels, pending decode or chain).
bool can_fuse_gpu_multiply_screen(std::span<const PipelineOp> ops, std::size_t i);

// Operation i is an AlphaComposite at offset zero whose source has the
// batch's size, followed by a Mirror, on an "RGBA" batch.
bool can_fuse_gpu_alpha_composite_mirror(std::span<const PipelineOp> ops, std::size_t i,
                                         std::optional<Mode> mode,
                                         std::uint32_t width, std::uint32_t height);

// The RGBA transport result of a PutAlpha batch as the CPU shapes it: grey
// alpha for a grey source (8- or 16-bit, with or without alpha), RGBA
// otherwise.
// The grey-alpha w × h image of RGBA bytes (byte 0 grey, byte 3 alpha);
// refused when the bytes are not w × h pixels.
Result<raster::DynamicImage> narrow_rgba_to_grey_alpha(std::span<const std::uint8_t> rgba,
                                                       std::uint32_t w, std::uint32_t h);
Result<raster::DynamicImage> put_alpha_output(raster::DynamicImage result,
                                              raster::DynamicVariant source);

}  // namespace quarne::compute::pool_gpu
