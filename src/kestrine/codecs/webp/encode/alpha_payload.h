// The ALPH payload of a lossy image with alpha: the alpha plane as a
// headerless lossless image (colour indexing over the distinct alpha
// values), or stored raw when that is not smaller.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/native/encoder.h"

namespace kestrine::codecs::webp::encode {

// The distinct alpha values of the plane in ascending order, reordered to
// follow each other closely when the ascending steps change sign.
native::EncodeStep alpha_palette(std::span<const std::uint8_t> plane, std::vector<std::uint8_t>& palette,
                                 const WorkToken* token);

// rgba holds width * height pixels. A stop reports EncodeWorkUnits.
CodecResult<Bytes> alpha_payload(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                 WebPEncoder& encoder, const WorkToken* token);

}  // namespace kestrine::codecs::webp::encode
