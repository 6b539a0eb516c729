// CPU entries of GaussianBlur and BoxBlur: repeated box passes in 24-bit
// fixed point with a fractional edge weight, horizontal passes first, then
// vertical ones. A gaussian is three passes of the extended box radius.
// "I" and "I;16" samples take the same passes on their own values.
#pragma once
#include <cstdint>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::filter {

EntryResult gaussian_blur(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult box_blur(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

// The fractional box radius whose three passes approximate a gaussian of
// radius sigma (computed in double, rounded to float); 0 for 0.
float extended_box_radius(double sigma);

// One axis of a pass: whole radius r, weight w of each full sample and e of
// each of the two partial edge samples (2^24 in all for finite radii >= 0).
struct BoxParams {
  std::int64_t r = 0;
  std::uint32_t w = 0;
  std::uint32_t e = 0;
};
BoxParams box_params(float radius);

// `passes` box passes per axis with the given radii; a copy where nothing
// would change. 16-bit and float storage is blurred in its 8-bit layout.
EntryResult zud_box_blur_xy(const DynamicImage& image, std::uint32_t passes, float radius_x,
                            float radius_y);

}  // namespace quarne::compute::pool_cpu::ops::filter
