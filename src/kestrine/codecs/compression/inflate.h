// zlib stream decoding (RFC 1950 around RFC 1951) of an in-memory stream,
// whole into one vector or piece by piece into a sink.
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

// Receives inflated bytes in order while the stream is decoded.
class InflateSink {
 public:
  virtual ~InflateSink() = default;
  // `fresh` starts with the bytes a previous call left; returns how many of
  // them are taken. Bytes left over come again at the front of the next call;
  // the final call (`last`) should take them all.
  virtual CodecResult<std::size_t> take(std::span<const std::uint8_t> fresh, bool last) = 0;
};

struct StreamInflated {
  std::uint64_t produced = 0;
  bool limit_reached = false;
};

// The same decoding for a stream held as consecutive pieces (the header may
// start one piece and the trailer end another), keeping only a window of the
// output: the sink sees every byte once, in runs of at least `unit` bytes
// while the stream lasts. Errors and results match the whole-stream form;
// a sink error ends the decoding and is returned as it is.
CodecResult<StreamInflated> inflate_zlib_pieces(std::span<const std::span<const std::uint8_t>> pieces,
                                                std::size_t limit, const WorkToken* token,
                                                InflateSink& sink, std::size_t unit);

}  // namespace kestrine::codecs::compression
