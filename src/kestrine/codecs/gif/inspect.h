// Header-only GIF inspection and the metadata measure of the decode policy.
#pragma once
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/types/outcome.h"

namespace kestrine::codecs::gif::inspect {

// Walks the blocks without decoding pixels; the canvas and the first
// image's mode and palette.
CodecResult<ImageInfo> inspect(std::span<const std::uint8_t> data);
// Bytes of the file that are not image-data payload.
CodecResult<std::uint64_t> measure(std::span<const std::uint8_t> data);

}  // namespace kestrine::codecs::gif::inspect
