// Premultiplied alpha for 8-bit grey-alpha and RGBA storage; every other
// layout is copied unchanged.
#pragma once
#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::color {

// v · (a / 255) + 0.5 in double precision, clamped and truncated.
Result<raster::DynamicImage> premultiply_alpha(const raster::DynamicImage& img);
// v · 255 / a in integers, capped at 255; alpha 0 leaves the pixel as it is.
Result<raster::DynamicImage> unpremultiply_alpha(const raster::DynamicImage& img);

}  // namespace quarne::color
