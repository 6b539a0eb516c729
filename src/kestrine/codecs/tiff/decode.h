// TIFF decoding of the first directory: field checks, strips or tiles
// assembled into one sample buffer, then sample conversion.
#pragma once
#include <cstdint>

#include "kestrine/codecs/tiff/directory.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/outcome.h"

namespace kestrine::codecs::tiff {

struct Decoded {
  std::uint64_t consumed = 0;  // end of the first directory
  DecodedImage image;
};

CodecResult<Decoded> decode_ifd(Span file, const WorkToken* token);

// Rows of strip i of n: min(rps, height - i rps, floored at 0) x row bytes.
std::vector<std::uint64_t> strip_byte_sizes(std::size_t n, std::uint64_t rows_per_strip,
                                            std::uint64_t height, std::uint64_t row_bytes);

// Sizes of compressed strips without byte counts: up to the next offset, the
// last up to the directory when it follows, else the end of the file.
CodecResult<std::vector<std::uint64_t>> strip_byte_counts_from_offsets(
    const std::vector<std::uint64_t>& offsets, std::uint64_t directory_offset, std::uint64_t file_len);

}  // namespace kestrine::codecs::tiff
