// The lossy road's encoders. Until the lossy frame encoder is built they
// report that lossy WebP writing is not available.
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
// An extended lossy file from RGBA bytes with the prepared alpha payload.
CodecResult<Bytes> encode_vp8_lossy_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint8_t quality, std::uint8_t method,
                                         std::span<const std::uint8_t> alpha_payload, const WorkToken* token);

}  // namespace kestrine::codecs::webp::encoder
