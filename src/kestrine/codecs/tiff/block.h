// One compressed strip or tile: TIFF LZW, zlib/Deflate and PackBits, and
// the reversal of horizontal differencing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::tiff {

// At most `expected` bytes; LZW and PackBits give exactly that many or fail,
// Deflate may give fewer.
CodecResult<Bytes> decode_block(std::uint64_t compression, std::span<const std::uint8_t> block,
                                std::size_t expected, const WorkToken* token);

// Adds each sample to the same sample of the previous pixel, row by row, in
// the file's byte order; a final partial row is left alone.
CodecResult<void> reverse_horizontal_predictor(std::span<std::uint8_t> buffer, std::size_t row_len,
                                               std::size_t samples, std::uint32_t bits,
                                               bool big_endian, const WorkToken* token);

}  // namespace kestrine::codecs::tiff
