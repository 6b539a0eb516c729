// Which batches may run on the storage bytes of a logical mode: a mode that
// shares its storage with another ("P" and "1" in grey bytes, "HSV" in RGB
// bytes, "CMYK" and "F" in RGBA words, "I;16B" in 16-bit grey, ...). The
// shaders compute on the storage bytes, so a batch is admitted only where
// every operation is known to give the CPU's result on that layout.
#pragma once
#include <span>

#include "quarne/compute/pool_gpu/admission.h"

namespace quarne::compute::pool_gpu {

// Facts the batch entry proved earlier about a float image's resizes: the
// image is one finite constant, and a lone filtered Pad's resize replays
// exactly.
struct LogicalModeFacts {
  bool uniform_float = false;
  bool float_pad = false;
};

inline constexpr std::string_view LOGICAL_MODE_REFUSAL =
    "GPU logical-mode operation contract is not proven";

// Whether the (normalised, non-empty) batch may run on the image under the
// mode. "L", "LA", "RGB" and "RGBA" are always admitted; a mode no rule
// names is refused.
bool gpu_logical_mode_admits(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                             Mode mode, const LogicalModeFacts& facts);

}  // namespace quarne::compute::pool_gpu
