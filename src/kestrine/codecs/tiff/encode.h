// TIFF writing: one little-endian directory and one strip, uncompressed or
// LZW, Deflate or PackBits, optionally with horizontal differencing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrine/codecs/encode_options.h"
#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::tiff {

// TIFF-flavoured LZW: MSB-first codes, early width change, clear at 4094.
CodecResult<Bytes> encode_lzw(std::span<const std::uint8_t> data, const WorkToken* token);

// Each row of row_len bytes packed on its own.
CodecResult<Bytes> encode_packbits(std::span<const std::uint8_t> data, std::size_t row_len,
                                   const WorkToken* token);

namespace encode {
CodecResult<Bytes> encode_page_with_token(const DecodedImage& image, const TiffEncodeOptions& options,
                                          const WorkToken* token);
CodecResult<Bytes> encode(const DecodedImage& image, const TiffEncodeOptions& options);
CodecResult<Bytes> encode_with_token(const DecodedImage& image, const TiffEncodeOptions& options,
                                     const WorkToken& token);
}  // namespace encode

}  // namespace kestrine::codecs::tiff
