// Pixels across the border with the codec library: a decoded file into
// pixel storage, and an image into the form every encoder takes.
#pragma once
#include "kestrine/types/image.h"
#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::image {

// Storage for decoded pixels. Packed bilevel rows are unpacked to 0/255,
// indices and four-byte layouts (CMYK, F, I) are kept as bytes; the other
// layouts must match their colour type and carry no palette.
Result<raster::DynamicImage> decoded_to_dynamic(const kestrine::DecodedImage& decoded);

}  // namespace quarne::image
