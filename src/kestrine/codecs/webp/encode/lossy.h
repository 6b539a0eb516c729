// The lossy road's entries: RGB(A) pixels to 4:2:0 planes, one VP8 key
// frame, and the WebP file around it.
#pragma once
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::webp::encoder {

// A simple lossy file from RGB bytes.
CodecResult<Bytes> encode_vp8_lossy(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                    std::uint32_t height, std::uint8_t quality, std::uint8_t method,
                                    const WorkToken* token);
// An extended lossy file (VP8X, ALPH, VP8) from RGBA bytes with the
// prepared alpha payload.
CodecResult<Bytes> encode_vp8_lossy_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint8_t quality, std::uint8_t method,
                                         std::span<const std::uint8_t> alpha_payload, const WorkToken* token);

}  // namespace kestrine::codecs::webp::encoder
