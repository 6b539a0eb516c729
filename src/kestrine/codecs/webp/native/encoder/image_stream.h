// One entropy-coded image of a lossless bitstream: candidate token streams
// are each written in full into a trial buffer and the shortest is copied
// into the real bitstream.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/native/encoder/bit_writer.h"
#include "kestrine/codecs/webp/native/encoder/huffman.h"

namespace kestrine::codecs::webp::native {

// What the caller asks of one image.
struct ImageStreamSettings {
  std::uint8_t entropy_image = 0;  // 1: main image (meta prefix codes, colour cache)
  std::uint8_t histogram_bits = 3;
  std::uint32_t quality = 80;
  std::uint8_t cache_bits_limit = 0;
};

// Alphabets of one group: green with lengths and cache indices, red, blue,
// alpha, distance.
inline constexpr std::size_t ALPHABETS = 5;
inline constexpr std::size_t NUM_LENGTH_CODES = 24;
inline constexpr std::size_t NUM_DISTANCE_CODES = 40;

struct Histogram {
  std::array<std::vector<std::uint32_t>, ALPHABETS> populations;
  // Empties every population for a colour cache of cache_bits (0: none).
  void reset(unsigned cache_bits);
};

struct GroupCodes {
  std::array<std::vector<std::uint8_t>, ALPHABETS> lengths;
  std::array<std::vector<std::uint16_t>, ALPHABETS> codes;
  void prepare(const Histogram& h);
};

// A candidate token stream. Until back-references exist every candidate is
// the image's pixels as literals.
struct RefCandidate {
  std::span<const std::uint32_t> literals;
  std::uint8_t cache_bits = 0;
};

// Buffers reused by every image stream of one encode.
struct TokenStreamScratch {
  std::vector<GroupCodes> group_codes;
  std::vector<Histogram> histograms;
  HuffmanScratch huffman;
  std::vector<RefCandidate> candidates;
  Bytes best;  // the best trial's bytes; alternates with the caller's trial buffer
};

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
