// The lossless frame encoder: one image of ARGB words to one complete
// lossless bitstream (header, transforms, entropy-coded image), and the
// per-call encoder state whose buffers every image of the call reuses.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/native/encoder/bit_writer.h"
#include "kestrine/codecs/webp/native/encoder/image_stream.h"
#include "kestrine/codecs/webp/native/encoder/predictor.h"

namespace kestrine::codecs::webp {

// Created empty by the encode entry and dropped when it returns.
struct WebPEncoder {
  Bytes buffer;  // the frame's output buffer, or the alpha plane
  std::optional<native::TokenStreamScratch> scratch;  // created on first need
  native::PredictorScratch predictor;
  std::vector<std::uint32_t> cross_color_image;

  native::TokenStreamScratch& lossless_scratch() {
    if (!scratch) scratch.emplace();
    return *scratch;
  }
};

namespace native {

// Largest width or height of a lossless image.
inline constexpr std::uint32_t MAX_LOSSLESS_SIDE = 16384;

// Transform modes of a lossless frame.
enum TransformMode : std::uint8_t {
  DIRECT = 0,
  SPATIAL = 1,
  SUBTRACT_GREEN = 2,
  SPATIAL_SUBTRACT_GREEN = 3,
  COLOR_INDEXING = 4,
};

struct FrameParams {
  std::uint32_t width = 1, height = 1;
  bool alpha_hint = false;
  std::uint8_t transform_mode = DIRECT;
  bool red_and_blue_zero = false;  // leaves out the cross-colour transform
  std::uint8_t transform_bits = 5;
};

// pixels (width * height ARGB words) are the encoder's working memory.
// palette is the image's colours in ascending order, used by colour
// indexing only (at most 256 then). The result is the bitstream; its buffer
// was the encoder's byte buffer.
CodecResult<Bytes> encode_frame_stream(std::span<std::uint32_t> pixels, const FrameParams& params,
                                       std::vector<std::uint32_t> palette, WebPEncoder& encoder,
                                       const WorkToken* token);

}  // namespace native
}  // namespace kestrine::codecs::webp
