// The bit-level layer of JPEG decoding: restart segments, the stuffed
// bit reader and Huffman symbol decoding through a 10-bit lookup.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/jpeg/standard_huff_bits.h"

namespace kestrine::codecs::jpeg {

struct BitReader;

struct HuffTable {
  static constexpr std::uint16_t SLOW = 0x0B00;  // fast entry of codes longer than 10 bits
  static constexpr std::int32_t AC_END = 1 << 12;

  std::vector<std::uint8_t> values;
  std::array<std::uint16_t, 1024> fast{};
  // The AC coefficient the next 10 bits hold when its code and magnitude
  // bits both fit in them: bits 0..4 the bits used (0: take the slow
  // road), 8..11 the run, bit 12 end of block, 16..31 the signed value.
  std::array<std::int32_t, 1024> ac_fast{};
  std::array<std::int32_t, 18> maxcode{};
  std::array<std::int32_t, 18> valoffset{};

  // Canonical codes from 16 counts; overfull counts give a table that decodes nothing.
  static std::shared_ptr<const HuffTable> build(std::span<const std::uint8_t, 16> counts,
                                                std::span<const std::uint8_t> values);
  // The walk past the 10-bit lookup, from code length `start`: a symbol,
  // or a negative code for huffman_error.
  std::int32_t decode_slow(BitReader& r, int start) const;
  bool has_codes() const;
};

using HuffHandle = std::shared_ptr<const HuffTable>;

// The four tables of ITU-T T.81 Annex K, built once per process.
namespace standard_huff_table {
HuffHandle get(Kind k);
}  // namespace standard_huff_table

// Reads one entropy segment most significant bit first with stuffing
// removed; past its end it serves zero bits and sets `exhausted`.
struct BitReader {
  const std::uint8_t* data = nullptr;
  std::size_t position = 0;
  std::size_t end = 0;
  std::uint64_t bits = 0;
  int count = 0;
  bool exhausted = false;

  BitReader(std::span<const std::uint8_t> file, std::size_t start, std::size_t stop)
      : data(file.data()), position(start), end(stop) {}

  void fill(int need);

  // Takes whole bytes while the next eight hold no FF (nothing to unstuff);
  // false, with nothing taken, otherwise. Needs count <= 48.
  bool take_plain_bytes() {
    if (end - position < 8) return false;
    std::uint64_t w;
    std::memcpy(&w, data + position, 8);
    w = __builtin_bswap64(w);
    const std::uint64_t inv = ~w;
    if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) != 0) return false;
    const int n = (63 - count) >> 3;  // 1..7 bytes
    bits = (bits << (8 * n)) | (w >> (64 - 8 * n));
    count += 8 * n;
    position += static_cast<std::size_t>(n);
    return true;
  }
  // fill(0) with its common case inline.
  void refill() {
    if (count > 48 || take_plain_bytes()) return;
    fill(0);
  }

  // n in 1..16.
  std::uint32_t get(int n) {
    if (count < n) fill(n);
    count = count > n ? count - n : 0;
    return static_cast<std::uint32_t>(bits >> count) & ((1u << n) - 1);
  }

  // A symbol, or a negative code for huffman_error; no error value is
  // built on the hot path.
  std::int32_t symbol(const HuffTable& t) {
    if (count < 10) {
      refill();
      if (count < 10) return t.decode_slow(*this, 1);
    }
    const std::uint16_t e = t.fast[(bits >> (count - 10)) & 1023];
    if (e >= HuffTable::SLOW) return t.decode_slow(*this, 11);
    count -= e >> 8;
    return e & 0xFF;
  }

  CodecResult<std::uint8_t> decode(const HuffTable& t);
};

// The error of a negative symbol() result.
CodecError huffman_error(std::int32_t code);

// The signed value of s raw bits (T.81 EXTEND).
inline std::int32_t extend(std::uint32_t v, int s) {
  if (s == 0) return 0;
  return v >= (1u << (s - 1)) ? static_cast<std::int32_t>(v)
                              : static_cast<std::int32_t>(v) - (1 << s) + 1;
}

struct Segments {
  std::vector<std::pair<std::size_t, std::size_t>> list;
  std::size_t eoi = 0;  // offset of an EOI met at the end, 0 when none
};

// Splits [start, end) at restart markers; any other marker gives no segment.
Segments extract_entropy_segments(std::span<const std::uint8_t> data, std::size_t start,
                                  std::size_t end);

}  // namespace kestrine::codecs::jpeg
