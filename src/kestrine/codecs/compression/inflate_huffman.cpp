#include <algorithm>

#include "kestrine/codecs/compression/inflate_bits.h"

namespace kestrine::codecs::compression::inflate_detail {

namespace {

constexpr std::string_view MSG_NO_SYMBOLS =
    "invalid compressed stream: Huffman table has no symbols";
constexpr std::string_view MSG_OVERSUBSCRIBED =
    "invalid compressed stream: Huffman code lengths are oversubscribed";

constexpr unsigned reverse_bits(unsigned code, unsigned len) {
  unsigned r = 0;
  for (unsigned i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Pairs each literal whose code leaves room in the root bits with a second
// literal read from the remaining bits.
constexpr void pair_literals(Huffman& h) {
  const unsigned root = h.root_bits;
  std::array<std::uint32_t, 1u << Huffman::MAX_ROOT> single;
  std::copy_n(h.lut.begin(), std::size_t{1} << root, single.begin());
  for (unsigned i = 0; i < (1u << root); ++i) {
    const std::uint32_t e = single[i];
    if (entry_kind(e) != LIT) continue;
    const unsigned l1 = entry_bits(e);
    if (l1 >= root) continue;
    const std::uint32_t e2 = single[i >> l1];
    if (entry_kind(e2) != LIT || entry_bits(e2) + l1 > root) continue;
    h.lut[i] = entry(l1 + entry_bits(e2), l1, LIT2, 0, entry_value(e) | (entry_value(e2) << 8));
  }
}

constexpr std::string_view build(const std::uint8_t* lengths, std::size_t n, Table table, Huffman& h) {
  unsigned max_len = 0;
  for (std::size_t s = 0; s < n; ++s) max_len = std::max<unsigned>(max_len, lengths[s]);
  if (max_len == 0) {
    // A block of literals alone may send no distance code at all (one
    // distance length of zero); any length symbol then finds no distance.
    if (table != Table::Distances) return MSG_NO_SYMBOLS;
    h.count.fill(0);
    h.max_len = 0;
    h.table = table;
    h.root_bits = 0;
    h.lut[0] = 0;
    return {};
  }
  h.count.fill(0);
  for (std::size_t s = 0; s < n; ++s)
    if (lengths[s]) ++h.count[lengths[s]];
  std::array<std::uint32_t, 16> next_code{};
  next_code[1] = 0;
  for (unsigned b = 2; b <= 15; ++b) next_code[b] = (next_code[b - 1] + h.count[b - 1]) * 2;
  std::array<std::uint32_t, 16> offset{};
  for (unsigned b = 2; b <= 15; ++b) offset[b] = offset[b - 1] + h.count[b - 1];
  h.max_len = max_len;
  h.table = table;
  // Smaller alphabets get shorter roots, which cost less to build.
  h.root_bits = std::min(max_len, table == Table::Literals    ? Huffman::MAX_ROOT
                                  : table == Table::Distances ? 10u
                                                              : 7u);
  std::fill_n(h.lut.begin(), std::size_t{1} << h.root_bits, 0u);
  for (std::size_t s = 0; s < n; ++s) {
    unsigned l = lengths[s];
    if (l == 0) continue;
    std::uint32_t code = next_code[l];
    if ((code >> l) != 0) return MSG_OVERSUBSCRIBED;
    ++next_code[l];
    h.sorted[offset[l]++] = static_cast<std::uint16_t>(s);
    if (l <= h.root_bits) {
      const std::uint32_t e = symbol_entry(static_cast<unsigned>(s), l, table);
      for (unsigned i = reverse_bits(code, l); i < (1u << h.root_bits); i += 1u << l) h.lut[i] = e;
    }
  }
  if (table == Table::Literals) pair_literals(h);
  return {};
}

// The fixed codes of RFC 1951 section 3.2.6, made at compile time.
constexpr Huffman fixed(Table table) {
  std::array<std::uint8_t, 288> lengths{};
  for (unsigned s = 0; s < 288; ++s)
    lengths[s] = table == Table::Distances ? 5 : s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  Huffman h;
  build(lengths.data(), table == Table::Distances ? 32 : 288, table, h);
  return h;
}
constexpr Huffman FIXED_LITERALS = fixed(Table::Literals);
constexpr Huffman FIXED_DISTANCES = fixed(Table::Distances);

}  // namespace

std::string_view from_lengths(const std::uint8_t* lengths, std::size_t n, Table table, Huffman& h) {
  return build(lengths, n, table, h);
}

const Huffman& fixed_literals() { return FIXED_LITERALS; }
const Huffman& fixed_distances() { return FIXED_DISTANCES; }

int decode_slow(const Huffman& h, BitReader& br, Fail& fail) {
  br.refill();
  std::uint32_t code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= h.max_len; ++len) {
    if (len > br.cnt) {
      fail = Fail::Bits;
      return -1;
    }
    code |= static_cast<std::uint32_t>(br.buf >> (len - 1)) & 1;
    std::uint32_t c = h.count[len];
    if (code - first < c) {
      br.drop(len);
      return h.sorted[index + code - first];
    }
    index += c;
    first = (first + c) << 1;
    code <<= 1;
  }
  fail = Fail::NotPresent;
  return -1;
}

}  // namespace kestrine::codecs::compression::inflate_detail
