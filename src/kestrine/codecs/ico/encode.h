// Single-entry icon writing with a PNG or a 24/32-bit bitmap payload.
#pragma once
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kestrine/codecs/encode_options.h"
#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::ico::encode {

CodecResult<Bytes> encode_with_token(const DecodedImage& image, const IcoEncodeOptions& options,
                                     const WorkToken* token);

// The entry size: the image's own, which `sizes` may only repeat.
CodecResult<std::pair<std::uint32_t, std::uint32_t>> source_entry_size(
    std::uint32_t width, std::uint32_t height,
    const std::vector<std::pair<std::uint16_t, std::uint16_t>>& sizes);

// Header, one directory entry and the payload.
CodecResult<Bytes> encode_directory(std::uint32_t width, std::uint32_t height,
                                    std::span<const std::uint8_t> payload, std::uint16_t bits,
                                    const WorkToken* token);

}  // namespace kestrine::codecs::ico::encode
