// BMP writing: one uncompressed file with a 40-byte info header, an optional
// palette and bottom-up rows.
#pragma once
#include <cstdint>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::bmp::encode {

// Appends the file to `out` and returns its length.
CodecResult<std::uint64_t> write_encoded(const DecodedImage& image, const WorkToken* token,
                                         Bytes& out);

CodecResult<Bytes> encode(const DecodedImage& image);
CodecResult<Bytes> encode_with_token(const DecodedImage& image, const WorkToken& token);

}  // namespace kestrine::codecs::bmp::encode
