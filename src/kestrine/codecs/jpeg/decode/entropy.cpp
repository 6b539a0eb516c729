#include "kestrine/codecs/jpeg/decode/entropy.h"

#include <array>
#include <limits>

#include "common/no_destructor.h"

namespace kestrine::codecs::jpeg {

std::shared_ptr<const HuffTable> HuffTable::build(std::span<const std::uint8_t, 16> counts,
                                                  std::span<const std::uint8_t> vals) {
  auto t = std::make_shared<HuffTable>();
  t->values.assign(vals.begin(), vals.end());
  t->fast.fill(SLOW);
  t->maxcode.fill(-1);
  t->maxcode[17] = 8388607;
  t->valoffset.fill(0);

  std::uint32_t code = 0;
  std::size_t k = 0;
  for (int len = 1; len <= 16; ++len) {
    const std::uint32_t n = counts[len - 1];
    if (n > 0) {
      // The last code of this length must still fit in `len` bits.
      if (code + n > (1u << len)) {
        auto empty = std::make_shared<HuffTable>();
        empty->values = {0};
        empty->fast.fill(SLOW);
        empty->maxcode.fill(-1);
        empty->maxcode[17] = 8388607;
        empty->valoffset.fill(0);
        return empty;
      }
      t->valoffset[len] = static_cast<std::int32_t>(k) - static_cast<std::int32_t>(code);
      for (std::uint32_t i = 0; i < n; ++i, ++code, ++k) {
        if (len <= 10 && k < t->values.size()) {
          const std::uint32_t first = code << (10 - len);
          const std::uint16_t entry = static_cast<std::uint16_t>((len << 8) | t->values[k]);
          for (std::uint32_t j = 0; j < (1u << (10 - len)); ++j) t->fast[first + j] = entry;
        }
      }
      t->maxcode[len] = static_cast<std::int32_t>(code - 1);
    }
    code <<= 1;
  }
  // Coefficients decodable from one 10-bit look: end of block, or a run
  // and size whose magnitude bits follow the code inside the 10 bits.
  for (std::uint32_t i = 0; i < 1024; ++i) {
    const std::uint16_t e = t->fast[i];
    if (e >= SLOW) continue;
    const int len = e >> 8, symbol = e & 0xFF, size = symbol & 15;
    if (symbol == 0) {
      t->ac_fast[i] = AC_END | len;
    } else if (size != 0 && len + size <= 10) {
      const std::uint32_t bits = (i >> (10 - len - size)) & ((1u << size) - 1);
      t->ac_fast[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(extend(bits, size)) << 16) |
                      (symbol >> 4) << 8 | (len + size);
    }
  }
  return t;
}

bool HuffTable::has_codes() const {
  for (int len = 1; len <= 16; ++len)
    if (maxcode[len] >= 0) return true;
  return false;
}

namespace {
enum : std::int32_t { TRUNCATED = -1, EMPTY_TABLE = -2, MISSING_SYMBOL = -3 };
}  // namespace

CodecError huffman_error(std::int32_t code) {
  if (code == TRUNCATED) return CodecError::malformed("truncated JPEG Huffman code");
  if (code == EMPTY_TABLE) return CodecError::malformed("invalid empty JPEG Huffman table");
  return CodecError::malformed("JPEG Huffman code references a missing symbol");
}

CodecResult<std::uint8_t> BitReader::decode(const HuffTable& t) {
  const std::int32_t s = symbol(t);
  if (s < 0) return std::unexpected(huffman_error(s));
  return static_cast<std::uint8_t>(s);
}

std::int32_t HuffTable::decode_slow(BitReader& r, int start) const {
  if (r.count < start) {
    r.fill(start);
    if (r.count < start) return TRUNCATED;
  }
  r.count -= start;
  std::int32_t code = static_cast<std::int32_t>((r.bits >> r.count) & ((1u << start) - 1));
  int len = start;
  while (len < 17 && code > maxcode[len]) {
    if (r.count == 0) r.fill(1);
    r.count -= 1;
    code = (code << 1) | static_cast<std::int32_t>((r.bits >> r.count) & 1);
    ++len;
  }
  if (len == 17) {
    // A pattern that no code matches decodes as symbol 0.
    return has_codes() ? 0 : EMPTY_TABLE;
  }
  std::int32_t pos;
  if (__builtin_add_overflow(code, valoffset[len], &pos))
    pos = valoffset[len] < 0 ? std::numeric_limits<std::int32_t>::min()
                             : std::numeric_limits<std::int32_t>::max();
  if (pos < 0 || static_cast<std::size_t>(pos) >= values.size()) return MISSING_SYMBOL;
  return values[static_cast<std::size_t>(pos)];
}

void BitReader::fill(int need) {
  if (count > 48 || take_plain_bytes()) return;
  bool stopped = false;
  while (count <= 48) {
    if (position >= end) {
      stopped = true;
      break;
    }
    std::uint8_t b = data[position];
    if (b == 0xFF) {
      std::size_t p = position + 1;
      while (p < end && data[p] == 0xFF) ++p;
      if (p < end && data[p] == 0x00) {
        position = p + 1;
      } else {
        // A marker ends the segment for good; its code byte stays unread.
        position = p;
        end = p;
        stopped = true;
        break;
      }
    } else {
      ++position;
    }
    bits = (bits << 8) | b;
    count += 8;
  }
  if (stopped && need > count) {
    bits <<= (count < 49 ? 49 - count : 0);
    count = 49;
    exhausted = true;
  }
}

namespace standard_huff_table {

namespace {
// Built at load, before any thread can fork: a few small lookups.
const common::NoDestructor<std::array<HuffHandle, 4>> TABLES([] {
  std::array<HuffHandle, 4> t;
  for (int i = 0; i < 4; ++i) t[i] = HuffTable::build(detail::TABLES[i].counts, detail::TABLES[i].values);
  return t;
}());
}  // namespace

HuffHandle get(Kind k) { return (*TABLES)[k]; }
}  // namespace standard_huff_table

Segments extract_entropy_segments(std::span<const std::uint8_t> data, std::size_t start,
                                  std::size_t end) {
  Segments out;
  end = std::min(end, data.size());
  if (start == end && start + 1 < data.size() && data[start] == 0xFF && data[start + 1] == 0xD9) {
    out.list.emplace_back(start, start);
    out.eoi = start;
    return out;
  }
  std::size_t seg = start;
  std::size_t p = start;
  while (p < end) {
    if (data[p] != 0xFF) {
      ++p;
      continue;
    }
    const std::size_t ff = p;
    ++p;
    while (p < end && data[p] == 0xFF) ++p;
    if (p >= end) break;
    const std::uint8_t code = data[p];
    if (code == 0x00) {
      ++p;
    } else if (code == 0xD9) {
      out.list.emplace_back(seg, ff);
      out.eoi = ff;
      return out;
    } else if (code >= 0xD0 && code <= 0xD7) {
      out.list.emplace_back(seg, ff);
      seg = p + 1;
      p = seg;
    } else {
      return Segments{};
    }
  }
  if (seg < end) out.list.emplace_back(seg, end);
  return out;
}

}  // namespace kestrine::codecs::jpeg
