// The least-significant-bit-first reader of lossless WebP streams and the
// canonical prefix codes carried in them.
#pragma once
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/riff.h"

namespace kestrine::codecs::webp {

struct LosslessBitReader {
  BoundedReader source;
  std::uint64_t buffer = 0;  // bit 0 is the next bit of the stream
  std::uint8_t count = 0;    // valid bits in the buffer

  // Tops the buffer up to at least 56 bits while 8 bytes remain; never fails
  // because the data ended.
  void fill() {
    const std::size_t avail = source.end - source.pos;
    if (avail >= 8) {
      std::uint64_t v;
      std::memcpy(&v, source.data + source.pos, 8);
      v = le64(v);
      const unsigned k = (63u - count) / 8u;
      source.pos += k;
      buffer |= v << count;
      count = static_cast<std::uint8_t>(count + 8 * k);
      return;
    }
    while (count < 56 && source.pos < source.end) {
      buffer |= std::uint64_t{source.data[source.pos++]} << count;
      count = static_cast<std::uint8_t>(count + 8);
    }
  }

  // The error of a read that lacks bits: the input ending inside a chunk that
  // runs past it is short input, otherwise the stream is broken.
  DecodingError missing() const {
    return source.cut && source.pos >= source.end ? DecodingError::IoError
                                                  : DecodingError::BitStreamError;
  }

  void consume(unsigned n) {
    buffer >>= n;
    count = static_cast<std::uint8_t>(count - n);
  }

  // An n-bit field, n <= 32, after at most one refill.
  DecodeResult<std::uint32_t> read_bits(unsigned n) {
    if (count < n) {
      fill();
      if (count < n) return std::unexpected(missing());
    }
    const auto v = static_cast<std::uint32_t>(buffer & ((std::uint64_t{1} << n) - 1));
    consume(n);
    return v;
  }

  // An n-bit field from the bits already held, without a refill.
  DecodeResult<std::uint32_t> take_held(unsigned n) {
    if (count < n) return std::unexpected(missing());
    const auto v = static_cast<std::uint32_t>(buffer & ((std::uint64_t{1} << n) - 1));
    consume(n);
    return v;
  }

 private:
  static std::uint64_t le64(std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(v);
    return v;
  }
};

// Table entries hold the code length in bits 16..31 and the symbol below.
// TwoLevel primary entries of length 0 hold a tree node number plus 1; a
// node is 0 (empty), internal (bit 31, offset to its child pair below) or a
// leaf holding the symbol plus 1.
class HuffmanTree {
 public:
  enum class Tag : std::uint8_t { SingleSymbol = 0, OneBitPair, Lookup4, Lookup8, Lookup16, TwoLevel };
  static constexpr unsigned PRIMARY_BITS = 10;

  static DecodeResult<HuffmanTree> build_implicit(std::span<const std::uint16_t> code_lengths);
  static HuffmanTree single(std::uint16_t symbol);
  static HuffmanTree pair(std::uint16_t first, std::uint16_t second);

  Tag tag() const { return tag_; }
  // The lookup table (TwoLevel: primary table then nodes).
  std::span<const std::uint32_t> entries() const {
    if (tag_ == Tag::TwoLevel) return entries_;
    return std::span<const std::uint32_t>(small_.data(), std::size_t{mask_} + 1);
  }
  const std::uint32_t* table() const {
    return tag_ == Tag::TwoLevel ? entries_.data() : small_.data();
  }
  std::uint32_t mask() const { return mask_; }
  bool is_single() const { return tag_ == Tag::SingleSymbol; }
  std::uint16_t first_symbol() const { return static_cast<std::uint16_t>(small_[0] & 0xFFFF); }

  DecodeResult<std::uint16_t> read_symbol(LosslessBitReader& br) const {
    return read_from(table(), mask_, tag_ == Tag::TwoLevel, br);
  }

  // The lookup of read_symbol on an unpacked tree, for hot loops.
  static DecodeResult<std::uint16_t> read_from(const std::uint32_t* t, std::uint32_t mask,
                                               bool two_level, LosslessBitReader& br) {
    const std::uint32_t e = t[br.buffer & mask];
    const unsigned len = e >> 16;
    if (len == 0 && two_level) [[unlikely]]
      return read_symbol_slowpath(t, mask + 1, e - 1, br);
    if (len > br.count) [[unlikely]]
      return std::unexpected(br.missing());
    br.consume(len);
    return static_cast<std::uint16_t>(e & 0xFFFF);
  }

 private:
  static DecodeResult<std::uint16_t> read_symbol_slowpath(const std::uint32_t* t,
                                                          std::uint32_t primary_size,
                                                          std::uint32_t node, LosslessBitReader& br);

  Tag tag_ = Tag::SingleSymbol;
  std::uint32_t mask_ = 0;
  std::array<std::uint32_t, 16> small_{};
  std::vector<std::uint32_t> entries_;
};

// A child offset in the 31 bits of an internal node.
DecodeResult<std::uint32_t> checked_huffman_branch_offset(std::uint64_t offset);

}  // namespace kestrine::codecs::webp
