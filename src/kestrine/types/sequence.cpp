/*
 * Wraps a still image as a one-frame sequence and checks that frame edges fit in 32 bits.
 */
#include "kestrine/types/sequence.h"

#include "common/checked.h"

namespace kestrine {

DecodedSequence DecodedSequence::from_image(DecodedImage image) {
  DecodedSequence s;
  // Copied, and read before the image is moved into the frame below; the frame's image keeps its
  // own colour record. Its metadata and opaque blocks stay there too, leaving the sequence's lists
  // empty.
  s.source_color = image.source_color;
  s.canvas_width = image.width;
  s.canvas_height = image.height;
  DecodedFrame f;
  f.width = image.width;
  f.height = image.height;
  f.duration_numerator = 0;
  f.duration_denominator = 1;
  f.covers_canvas = true;
  f.image = std::move(image);
  s.frames.push_back(std::move(f));
  return s;
}

ImageResult<void> check_frame_rectangle(std::uint32_t left, std::uint32_t top,
                                        std::uint32_t width, std::uint32_t height) {
  // A left of 4294967295 with width 1 fails, while 4294967294 passes. The canvas size is not
  // compared here.
  if (!common::checked_add(left, width))
    return std::unexpected(ImageError::dimensions(std::nullopt, "frame right edge overflows"));
  if (!common::checked_add(top, height))
    return std::unexpected(ImageError::dimensions(std::nullopt, "frame bottom edge overflows"));
  return {};
}

}  // namespace kestrine
