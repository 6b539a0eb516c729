// The inflater's bit reader over a stream held in pieces, and its Huffman
// decoding tables.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "kestrine/codecs/compression/deflate_tables.h"

namespace kestrine::codecs::compression::inflate_detail {

using Piece = std::span<const std::uint8_t>;

// Reads DEFLATE data least significant bit first through a 64-bit buffer.
// Bits above `cnt` in `buf` are always the true next stream bits (or zero),
// so refilling over them is harmless.
//
// Bounds: `cnt` never exceeds 63 and `next` never exceeds `len`. A wide
// refill shifts by cnt <= 63 and moves `next` on by (63 - cnt) / 8 <= 7 of
// the 8 bytes wide() found in this piece; the byte loop adds 8 bits only
// while cnt < 56 and reads a byte only when next < len, moving to the next
// piece otherwise. No read can pass the end of a piece.
struct BitReader {
  const std::uint8_t* data = nullptr;  // the current piece
  std::size_t len = 0;
  std::size_t next = 0;  // next byte of the piece not yet in buf
  const Piece* rest = nullptr;  // the pieces after the current one
  const Piece* rest_end = nullptr;
  std::uint64_t buf = 0;
  unsigned cnt = 0;

  void start(const Piece* first, const Piece* end) {
    rest = first;
    rest_end = end;
    data = nullptr;
    len = next = 0;
    buf = 0;
    cnt = 0;
    next_piece();
  }
  // Moves to the next non-empty piece; false at the end of the data.
  bool next_piece() {
    while (rest != rest_end) {
      const Piece p = *rest++;
      if (p.empty()) continue;
      data = p.data();
      len = p.size();
      next = 0;
      return true;
    }
    return false;
  }
  // True when a whole-word refill is possible without looking at bounds.
  bool wide() const { return len - next >= 8; }
  // Afterwards cnt >= 56; only when wide() (and cnt <= 63, as always).
  inline void refill_wide() {
    std::uint64_t w;
    std::memcpy(&w, data + next, 8);
    buf |= w << cnt;
    next += (63 - cnt) >> 3;
    cnt |= 56;
  }
  // Afterwards cnt >= 56 unless every remaining bit is buffered.
  inline void refill() {
    if (wide()) {
      refill_wide();
      return;
    }
    while (cnt < 56) {
      if (next == len && !next_piece()) break;
      buf |= std::uint64_t{data[next++]} << cnt;
      cnt += 8;
    }
  }
  inline bool ensure(unsigned n) {
    if (cnt < n) refill();
    return cnt >= n;
  }
  inline std::uint32_t peek(unsigned n) const {
    return static_cast<std::uint32_t>(buf & ((std::uint64_t{1} << n) - 1));
  }
  inline void drop(unsigned n) {
    buf >>= n;
    cnt -= n;
  }
  // A checked multi-bit read (n <= 32): nothing is consumed on failure.
  inline bool read(unsigned n, std::uint32_t& v) {
    if (n == 0) {
      v = 0;
      return true;
    }
    if (!ensure(n)) return false;
    v = peek(n);
    drop(n);
    return true;
  }
  // Rounds the position up to a whole byte.
  void align() { drop(cnt & 7); }
  // Whole bytes left: the buffered ones and the unread ones.
  std::size_t bytes_left() const {
    std::size_t n = cnt / 8 + (len - next);
    for (const Piece* p = rest; p != rest_end; ++p) n += p->size();
    return n;
  }
  // Copies n whole bytes (n <= bytes_left()); only when aligned.
  void copy_bytes(std::uint8_t* dst, std::size_t n) {
    while (n && cnt) {
      *dst++ = static_cast<std::uint8_t>(buf);
      drop(8);
      --n;
    }
    if (n == 0) return;
    while (n) {
      if (next == len) next_piece();
      const std::size_t k = std::min(n, len - next);
      std::memcpy(dst, data + next, k);
      dst += k;
      next += k;
      n -= k;
    }
    buf = 0;
  }
};

// Canonical Huffman decoding. The fast table resolves codes of up to its
// root length with one look-up; for literals it resolves two at once when
// both codes fit. Longer codes, absent codes and reads near the end of the
// data take the length-by-length path, which matches the bit-serial
// definition exactly.
enum Kind : std::uint32_t { SLOW = 0, LIT = 1, LIT2 = 2, LEN = 3, END = 4, RESERVED = 5, DIST = 6 };

// Entry: bits 0-3 the bits to drop, 4-7 the first code's length, 8-10 the
// kind, 11-15 extra bits, 16-31 the value (a literal, two literals, a length
// or distance base).
constexpr std::uint32_t entry(unsigned total, unsigned first, Kind k, unsigned extra,
                              std::uint32_t value) {
  return total | (first << 4) | (std::uint32_t{k} << 8) | (extra << 11) | (value << 16);
}
constexpr unsigned entry_bits(std::uint32_t e) { return e & 15; }
constexpr unsigned entry_first_bits(std::uint32_t e) { return (e >> 4) & 15; }
constexpr Kind entry_kind(std::uint32_t e) { return static_cast<Kind>((e >> 8) & 7); }
constexpr unsigned entry_extra(std::uint32_t e) { return (e >> 11) & 31; }
constexpr std::uint32_t entry_value(std::uint32_t e) { return e >> 16; }

// What the symbols of a table stand for.
enum class Table : std::uint8_t { CodeLengths, Literals, Distances };

// The entry of symbol s with a code of len bits; code-length symbols come
// back as plain values.
constexpr std::uint32_t symbol_entry(unsigned s, unsigned len, Table table) {
  switch (table) {
    case Table::CodeLengths: return entry(len, len, LIT, 0, s);
    case Table::Distances:
      if (s >= 30) return entry(len, len, RESERVED, 0, 0);
      return entry(len, len, DIST, DIST_EXTRA[s], DIST_BASE[s]);
    case Table::Literals: break;
  }
  if (s < 256) return entry(len, len, LIT, 0, s);
  if (s == 256) return entry(len, len, END, 0, 0);
  if (s > 285) return entry(len, len, RESERVED, 0, 0);
  return entry(len, len, LEN, LENGTH_EXTRA[s - 257], LENGTH_BASE[s - 257]);
}

struct Huffman {
  static constexpr unsigned MAX_ROOT = 11;
  Table table = Table::Literals;
  unsigned max_len = 0;
  unsigned root_bits = 0;
  std::array<std::uint16_t, 16> count{};
  std::array<std::uint16_t, 288> sorted{};
  std::array<std::uint32_t, 1u << MAX_ROOT> lut{};
};

// Builds the canonical code of RFC 1951 section 3.2.2 and its fast table.
// Returns the error message, empty on success.
std::string_view from_lengths(const std::uint8_t* lengths, std::size_t n, Table table, Huffman& h);
// The fixed literal/length and distance codes.
const Huffman& fixed_literals();
const Huffman& fixed_distances();

enum class Fail : std::uint8_t { None, Bits, NotPresent, LitReserved, DistReserved, BackRef, Memory, Token, Sink };

// Length by length, as if reading one bit at a time; -1 with `fail` set.
int decode_slow(const Huffman& h, BitReader& br, Fail& fail);

// One symbol's entry (a paired literal counts as its first literal alone),
// with every bit read checked; 0 with `fail` set.
inline std::uint32_t decode_entry(const Huffman& h, BitReader& br, Fail& fail) {
  if (br.cnt < 32) br.refill();
  const std::uint32_t e = h.lut[br.peek(h.root_bits)];
  if (entry_kind(e) == LIT2) {
    // The pair's bits are all buffered when the first code's are.
    const unsigned l = entry_first_bits(e);
    if (l <= br.cnt) {
      br.drop(l);
      return entry(l, l, LIT, 0, entry_value(e) & 0xFF);
    }
  } else if (entry_kind(e) != SLOW && entry_bits(e) <= br.cnt) {
    br.drop(entry_bits(e));
    return e;
  }
  const int s = decode_slow(h, br, fail);
  if (s < 0) return 0;
  return symbol_entry(static_cast<unsigned>(s), 1, h.table);
}

}  // namespace kestrine::codecs::compression::inflate_detail
