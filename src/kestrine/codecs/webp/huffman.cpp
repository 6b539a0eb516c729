#include "kestrine/codecs/webp/huffman.h"

#include "common/alloc.h"

namespace kestrine::codecs::webp {

namespace {
constexpr unsigned MAX_LENGTH = 15;
constexpr std::uint32_t INTERNAL = 0x8000'0000u;

std::uint32_t reverse_bits(std::uint32_t code, unsigned len) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
  return r;
}
}  // namespace

DecodeResult<std::uint32_t> checked_huffman_branch_offset(std::uint64_t offset) {
  if (offset >= INTERNAL) return std::unexpected(DecodingError::HuffmanError);
  return static_cast<std::uint32_t>(offset);
}

HuffmanTree HuffmanTree::single(std::uint16_t symbol) {
  HuffmanTree t;
  t.tag_ = Tag::SingleSymbol;
  t.small_[0] = symbol;  // length 0: nothing is consumed
  return t;
}

HuffmanTree HuffmanTree::pair(std::uint16_t first, std::uint16_t second) {
  HuffmanTree t;
  t.tag_ = Tag::OneBitPair;
  t.mask_ = 1;
  t.small_[0] = (1u << 16) | first;
  t.small_[1] = (1u << 16) | second;
  return t;
}

DecodeResult<HuffmanTree> HuffmanTree::build_implicit(std::span<const std::uint16_t> lengths) {
  std::array<std::uint32_t, MAX_LENGTH + 1> counts{};
  std::uint32_t used = 0;
  std::uint32_t long_codes = 0;
  unsigned max_length = 0;
  std::size_t first_used = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const unsigned len = lengths[i];
    if (len == 0) continue;
    if (len > MAX_LENGTH) return std::unexpected(DecodingError::HuffmanError);
    if (used == 0) first_used = i;
    ++used;
    ++counts[len];
    if (len > PRIMARY_BITS) ++long_codes;
    max_length = std::max(max_length, len);
  }
  if (used == 0) return std::unexpected(DecodingError::HuffmanError);
  if (used == 1) return single(static_cast<std::uint16_t>(first_used));
  if (used == 2 && counts[1] == 2) {
    std::size_t second = first_used + 1;
    while (lengths[second] == 0) ++second;
    return pair(static_cast<std::uint16_t>(first_used), static_cast<std::uint16_t>(second));
  }
  // Complete codes only: the Kraft sum must be exactly one.
  std::uint64_t kraft = 0;
  for (unsigned l = 1; l <= max_length; ++l) kraft += std::uint64_t{counts[l]} << (max_length - l);
  if (kraft != (std::uint64_t{1} << max_length)) return std::unexpected(DecodingError::HuffmanError);

  std::array<std::uint32_t, MAX_LENGTH + 1> next_code{};
  for (unsigned l = 2; l <= max_length; ++l) next_code[l] = (next_code[l - 1] + counts[l - 1]) * 2;

  const unsigned k = std::min(max_length, PRIMARY_BITS);
  const std::uint32_t primary = 1u << k;
  HuffmanTree t;
  t.mask_ = primary - 1;
  std::uint32_t* table = nullptr;
  switch (primary) {
    case 4: t.tag_ = Tag::Lookup4; break;
    case 8: t.tag_ = Tag::Lookup8; break;
    case 16: t.tag_ = Tag::Lookup16; break;
    default: t.tag_ = Tag::TwoLevel; break;
  }
  if (t.tag_ == Tag::TwoLevel) {
    // Every long code adds at most its root and one pair per extra bit.
    const std::size_t capacity =
        primary + std::size_t{long_codes} * (1 + 2 * (MAX_LENGTH - PRIMARY_BITS));
    if (!common::try_reserve(t.entries_, capacity))
      return std::unexpected(DecodingError::ImageTooLarge);
    t.entries_.assign(primary, 0);
    table = t.entries_.data();
  } else {
    table = t.small_.data();
  }

  std::uint32_t nodes = 0;
  for (std::size_t sym = 0; sym < lengths.size(); ++sym) {
    const unsigned len = lengths[sym];
    if (len == 0) continue;
    const std::uint32_t code = next_code[len]++;
    const std::uint32_t rev = reverse_bits(code, len);
    if (len <= k) {
      const std::uint32_t entry = (std::uint32_t{len} << 16) | static_cast<std::uint32_t>(sym);
      for (std::uint32_t i = rev; i < primary; i += 1u << len) table[i] = entry;
      continue;
    }
    const std::uint32_t p = rev & (primary - 1);
    auto append_node = [&] {
      t.entries_.push_back(0);
      return nodes++;
    };
    std::uint32_t node;
    if (t.entries_[p] == 0) {
      node = append_node();
      t.entries_[p] = node + 1;
    } else {
      node = t.entries_[p] - 1;
    }
    for (int bit = static_cast<int>(len) - static_cast<int>(PRIMARY_BITS) - 1; bit >= 0; --bit) {
      std::uint32_t& value = t.entries_[primary + node];
      if ((value & INTERNAL) == 0) {
        auto offset = checked_huffman_branch_offset(nodes - node);
        if (!offset) return std::unexpected(offset.error());
        t.entries_[primary + node] = INTERNAL | *offset;
        append_node();
        append_node();
      }
      const std::uint32_t offset = t.entries_[primary + node] & ~INTERNAL;
      node = node + offset + ((code >> bit) & 1u);
    }
    t.entries_[primary + node] = static_cast<std::uint32_t>(sym) + 1;
  }
  return t;
}

DecodeResult<std::uint16_t> HuffmanTree::read_symbol_slowpath(const std::uint32_t* t,
                                                              std::uint32_t primary_size,
                                                              std::uint32_t node,
                                                              LosslessBitReader& br) {
  std::uint64_t b = (br.buffer >> PRIMARY_BITS) & 63;
  unsigned length = PRIMARY_BITS;
  std::uint32_t value;
  while (true) {
    value = t[primary_size + node];
    if (value == 0) return std::unexpected(DecodingError::HuffmanError);
    if ((value & INTERNAL) == 0) break;
    node = node + (value & ~INTERNAL) + static_cast<std::uint32_t>(b & 1);
    b >>= 1;
    ++length;
  }
  if (length > br.count) return std::unexpected(br.missing());
  br.consume(length);
  return static_cast<std::uint16_t>(value - 1);
}

}  // namespace kestrine::codecs::webp
