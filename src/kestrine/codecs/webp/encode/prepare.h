// The encoder's pixel form (8-bit RGB or RGBA) and the choice between the
// lossless and the lossy road.
#pragma once
#include <cstdint>
#include <span>

#include "kestrine/codecs/encode_options.h"
#include "kestrine/codecs/webp/native/encoder.h"

namespace kestrine::codecs::webp::encode {

struct PreparedPixels {
  Bytes owned;                          // empty when the input is used in place
  const Bytes* borrowed = nullptr;      // Rgb8 and Rgba8 input
  bool rgba = false;

  std::span<const std::uint8_t> bytes() const { return borrowed ? *borrowed : owned; }
  // True as soon as an alpha byte below 255 is met.
  CodecResult<bool> has_nonopaque_alpha_with_token(const WorkToken* token) const;
};

// Every accepted mode in the encoder's form; wider modes are Unsupported.
CodecResult<PreparedPixels> prepare_pixels(const DecodedImage& image, const WorkToken* token);

struct EncodedPixels {
  Bytes file;               // a complete WebP file
  bool alpha_used = false;  // RGBA with some alpha below 255
};

CodecResult<EncodedPixels> encode_pixels(const DecodedImage& image, const WebPEncodeOptions& options,
                                         WebPEncoder& encoder, const WorkToken* token);

}  // namespace kestrine::codecs::webp::encode
