// Sample narrowing between floating-point widths.
#pragma once

namespace quarne::raster::traits {

// IEEE 754 narrowing, round to nearest even: overflow gives a signed infinity,
// NaN stays NaN (quiet, top 23 payload bits kept), zero keeps its sign.
float f64_to_f32(double v);

}  // namespace quarne::raster::traits
