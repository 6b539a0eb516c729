// Pixels across the border with the codec library: a decoded file into
// pixel storage, and an image into the form every encoder takes.
#pragma once
#include <optional>

#include "kestrine/types/image.h"
#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::image {

// Storage for decoded pixels. Packed bilevel rows are unpacked to 0/255,
// indices and four-byte layouts (CMYK, F, I) are kept as bytes; the other
// layouts must match their colour type and carry no palette. The pixel
// bytes are consumed (left empty); everything else is kept.
Result<raster::DynamicImage> decoded_to_dynamic(kestrine::DecodedImage&& decoded);

}  // namespace quarne::image

#include "quarne/image/image.h"

namespace quarne::image {

// The image as every encoder takes it: pixels in the storage's own layout
// (modes sharing storage pass as that storage), and for palette images the
// index plane with a 256-entry palette and its alpha. No metadata travels.
Result<kestrine::DecodedImage> decoded_for_encoding(const Image& img);

// The pixels an operation works on (decodes or evaluates once).
Result<SharedPixels> pixels_for_ops(const Image& img);

// The image's pixels where they already are what decoded_for_encoding
// would copy (no palette and not a palette mode), read in place; `owner`
// keeps the view's bytes alive. Nothing for palette images.
struct PixelsInPlace {
  SharedPixels owner;
  kestrine::PixelsView view;
};
Result<std::optional<PixelsInPlace>> pixels_in_place(const Image& img);

}  // namespace quarne::image
