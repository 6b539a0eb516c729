// BMP decoding: headers, palette and masks, then raw rows or an RLE8/RLE4
// stream, to L1, L8, P8, Rgb8 or Rgba8 pixels stored top row first.
#pragma once
#include <cstdint>

#include "kestrine/codecs/bmp/format.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::bmp {

namespace decode {
CodecResult<DecodedImage> decode(Span input, const WorkToken* token);
}  // namespace decode

// An 8-bit channel from the bits of `value` under a non-zero mask.
std::uint8_t extract_channel(std::uint32_t value, std::uint32_t mask);

// width x height index bytes in stored row order; `base` is the stream's
// file offset, which runs of RLE4/RLE8 literals are aligned against.
CodecResult<Bytes> decode_rle(Span stream, std::uint32_t width, std::uint32_t height, bool four_bit,
                              std::uint64_t base, const WorkToken* token);

// Reverses the rows of a bottom-up image in place.
void orient_index_rows(Bytes& indices, std::uint32_t width, bool top_down);

}  // namespace kestrine::codecs::bmp
