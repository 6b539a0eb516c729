// Enhancer fronts: the mode checks, and the choice between recording the
// operation and blending with a degenerate image.
#pragma once
#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops::enhance {

// "1" and "PA" (and "P" without the palette message) fail with "image has
// wrong mode"; "P" with the palette message fails with "cannot filter palette
// images". Storage the enhancers cannot scale ("I", "F", the 16-bit grey
// modes) fails with "image has wrong mode" too.
Result<void> validate_mode(const Image& image, bool palette_message);

Result<Image> brightness(const Image& image, double factor);
Result<Image> contrast(const Image& image, double factor);
Result<Image> color(const Image& image, double factor);
Result<Image> sharpness(const Image& image, double factor);

}  // namespace quarne::ops::enhance
