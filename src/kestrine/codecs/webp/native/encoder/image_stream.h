// One entropy-coded image of a lossless bitstream: candidate token streams
// are each written in full into a trial buffer and the shortest is copied
// into the real bitstream.
#pragma once
#include <array>
#include <memory>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/native/encoder/backward_refs.h"
#include "kestrine/codecs/webp/native/encoder/bit_writer.h"
#include "kestrine/codecs/webp/native/encoder/histogram.h"
#include "kestrine/codecs/webp/native/encoder/huffman.h"

namespace kestrine::codecs::webp::native {

// What the caller asks of one image.
struct ImageStreamSettings {
  std::uint8_t entropy_image = 0;  // 1: main image (meta prefix codes, colour cache)
  std::uint8_t histogram_bits = 3;
  std::uint32_t quality = 80;
  std::uint8_t cache_bits_limit = 0;
};

struct GroupCodes {
  std::array<std::vector<std::uint8_t>, ALPHABETS> lengths;
  std::array<std::vector<std::uint16_t>, ALPHABETS> codes;
  void prepare(const Histogram& h);
};

// Buffers reused by every image stream of one encode.
struct TokenStreamScratch {
  std::vector<GroupCodes> group_codes;
  BackwardRefScratch refs;
  HistogramWorkspace histograms;
  HuffmanScratch huffman;
  Bytes best;  // the best trial's bytes; alternates with the caller's trial buffer
  // The entropy image, its trial buffer and its own scratch.
  std::vector<std::uint32_t> entropy_image;
  Bytes entropy_trial;
  std::unique_ptr<TokenStreamScratch> nested;
};

// Most blocks an entropy image starts with: the starting tile size grows
// until the image has at most this many, which bounds the clustering's
// memory and time.
inline constexpr std::size_t MAX_HISTOGRAM_BLOCKS = 4096;

// The starting tile bits of an image's entropy image.
unsigned histogram_bits_for(std::uint32_t width, std::uint32_t height, unsigned bits);

// Writes the image (pixels.size() / width rows) at the writer's position.
// trial is a working buffer; its contents are ignored and left empty.
EncodeStep write_image_stream_configured_with_scratch(BitWriter& w, std::span<const std::uint32_t> pixels,
                                                      std::uint32_t width, const ImageStreamSettings& settings,
                                                      Bytes& trial, TokenStreamScratch& scratch,
                                                      const WorkToken* token);

// Writes one candidate in full: cache header, meta codes bit, the prefix
// codes of every group, then the tokens.
EncodeStep write_token_stream(BitWriter& w, std::size_t pixel_count, std::uint32_t width,
                              const RefCandidate& candidate, const ImageStreamSettings& settings,
                              TokenStreamScratch& scratch, const WorkToken* token);

}  // namespace kestrine::codecs::webp::native
