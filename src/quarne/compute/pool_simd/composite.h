// The plan of a vectorised composite: the current image pasted through a mask
// onto a copy of the second image, over the whole image.
#pragma once
#include "quarne/compute/pool_simd/paste_admission.h"

namespace quarne::compute::pool_simd {

// The plan, or a plan of kind None when the composite has no vectorised form.
NativePastePlan native_composite_plan_for_image(const raster::DynamicImage& image,
                                                const SharedImage& image2, const SharedImage& mask,
                                                std::uint8_t mask_alpha, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
