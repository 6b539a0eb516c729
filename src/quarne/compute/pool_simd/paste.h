// The SIMD adapter of Paste: an RGBA source onto RGB, an RGB source onto
// RGBA, and the planned paste on the image's own byte or sample layout, each
// into one copy of the current image.
#pragma once
#include <optional>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// The source and mask pixels of a planned paste, each checked against the
// plan; the shares are held while the engine runs.
struct PlannedPasteOperands {
  SharedPixels source;
  SharedPixels mask;  // null without a mask
  std::optional<std::span<const std::uint8_t>> mask_bytes;
};

// Materialises the operands of p for plan: none when the engines cannot take
// them (the caller's refusal), an error when an operand cannot be computed.
Result<std::optional<PlannedPasteOperands>> planned_paste_operands(const op::Paste& p,
                                                                   const NativePastePlan& plan);

Result<raster::DynamicImage> simd_paste(const raster::DynamicImage& image, const PipelineOp& op,
                                        const ModeText& mode);

}  // namespace quarne::compute::pool_simd
