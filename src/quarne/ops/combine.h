// Fronts of the module functions that build one image from several: merging
// single-band images and compositing two images through a mask. They record
// one operation and compute no pixels.
#pragma once
#include <string_view>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops::combine {

// `bands` in band order. KeyError (the mode) or "wrong number of bands" for
// the shape, then each band's mode ("images do not match" for one-band
// targets, "mode mismatch" for the others), then "size mismatch".
Result<Image> merge(std::string_view mode, std::vector<Image> bands);

// "images do not match" when image1 and mask differ in size, "bad
// transparency mask" for a mask of another mode than "1", "L", "LA", "RGBA"
// or "RGBa"; image1 is brought to image2's mode first. The result carries
// image2's explicit mode, and for a "P" image2 its palette and palette alpha.
Result<Image> composite(const Image& image1, const Image& image2, const Image& mask);

}  // namespace quarne::ops::combine
