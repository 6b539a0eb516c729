// zlib stream decoding (RFC 1950 around RFC 1951) of a whole in-memory stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::compression {

struct Inflated {
  std::vector<std::uint8_t> bytes;
  // The output was cut at the limit; the rest of the stream and its
  // checksum were not examined.
  bool limit_reached = false;
};

// Inflates one complete zlib stream; the output never exceeds limit bytes.
CodecResult<Inflated> decompress_zlib_with_limit_and_token(std::span<const std::uint8_t> input,
                                                           std::size_t limit,
                                                           const WorkToken* token);

}  // namespace kestrine::codecs::compression
