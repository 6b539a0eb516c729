// WebP entry points of the codec dispatchers: decoding, verification,
// header inspection and the metadata measure.
#pragma once
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/outcome.h"

namespace kestrine::codecs::webp {

struct WebPDecoded {
  DecodedImage image;
  std::uint64_t consumed = 0;  // RIFF size + 8
};

CodecResult<WebPDecoded> decode(std::span<const std::uint8_t> data, const WorkToken* token);
// Reads the container only.
CodecResult<void> verify(std::span<const std::uint8_t> data);

CodecResult<ImageInfo> inspect(std::span<const std::uint8_t> data);
// The bytes of the RIFF data that are not image payloads.
CodecResult<std::uint64_t> measure_metadata(std::span<const std::uint8_t> data);

}  // namespace kestrine::codecs::webp
