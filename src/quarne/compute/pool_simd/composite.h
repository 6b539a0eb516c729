// The plan of a vectorised composite: the current image pasted through a mask
// onto a copy of the second image, over the whole image.
#pragma once
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_simd {

// The plan, or a plan of kind None when the composite has no vectorised form.
NativePastePlan native_composite_plan_for_image(const raster::DynamicImage& image,
                                                const SharedImage& image2, const SharedImage& mask,
                                                std::uint8_t mask_alpha, const ModeText& mode);

// The adapters of BlendModule (no kernel: it validates and refuses) and
// CompositeModule (the plan run by the paste engine on a copy of image2).
Result<raster::DynamicImage> simd_blend_module(const raster::DynamicImage& image,
                                               const PipelineOp& op, const ModeText& mode);
Result<raster::DynamicImage> simd_composite_module(const raster::DynamicImage& image,
                                                   const PipelineOp& op, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
