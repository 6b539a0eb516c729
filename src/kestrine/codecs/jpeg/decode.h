// JPEG decoding: baseline frames here, progressive frames through their
// coefficient buffers; both end in grey, RGB or CMYK pixels.
#pragma once
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/jpeg/decode/parser.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::jpeg {

struct JpegDecoded {
  DecodedImage image;
  std::uint64_t consumed = 0;  // just past the EOI marker
};

namespace decode {
// Decodes a whole JPEG file.
CodecResult<JpegDecoded> decode(std::span<const std::uint8_t> data, const WorkToken* token);
}  // namespace decode

// Decodes every scan of a progressive frame and reconstructs its pixels.
CodecResult<DecodedImage> progressive_reconstruct(const JpegInfo& info,
                                                  std::span<const std::uint8_t> data,
                                                  const WorkToken* token);

}  // namespace kestrine::codecs::jpeg
