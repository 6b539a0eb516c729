// Test-side GIF builders: LZW code packing by hand and whole files put
// together block by block.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrine/codecs/gif/decode.h"
#include "kestrine/codecs/gif/encode.h"

namespace gif_test {

using Bytes = std::vector<std::uint8_t>;

// Codes of the given widths, least significant bit first.
inline Bytes pack_codes(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& codes) {
  Bytes out;
  std::uint64_t acc = 0;
  std::uint32_t bits = 0;
  for (auto [code, width] : codes) {
    acc |= std::uint64_t{code} << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits) out.push_back(static_cast<std::uint8_t>(acc));
  return out;
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Payload cut into sub-blocks with the terminator.
inline Bytes sub_blocks(const Bytes& payload) {
  Bytes out;
  for (std::size_t p = 0; p < payload.size(); p += 255) {
    const std::size_t n = std::min<std::size_t>(255, payload.size() - p);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(p),
               payload.begin() + static_cast<std::ptrdiff_t>(p + n));
  }
  out.push_back(0);
  return out;
}

// Header and logical screen, with a global table when given.
inline Bytes header(std::uint16_t w, std::uint16_t h, const Bytes& table = {}, const char* version = "GIF89a") {
  Bytes out(version, version + 6);
  put16(out, w);
  put16(out, h);
  std::uint8_t size = 0;
  while ((6u << size) < table.size()) ++size;
  out.push_back(table.empty() ? 0 : static_cast<std::uint8_t>(0x80 | size));
  out.push_back(0);
  out.push_back(0);
  append(out, table);
  return out;
}

// An image block whose data is our own LZW encoding of the indices.
inline Bytes image(std::uint16_t w, std::uint16_t h, const Bytes& indices, std::uint16_t left = 0,
                   std::uint16_t top = 0, const Bytes& local = {}, bool interlaced = false) {
  Bytes out = {0x2C};
  put16(out, left);
  put16(out, top);
  put16(out, w);
  put16(out, h);
  std::uint8_t size = 0;
  while ((6u << size) < local.size()) ++size;
  out.push_back(static_cast<std::uint8_t>((local.empty() ? 0 : 0x80 | size) | (interlaced ? 0x40 : 0)));
  append(out, local);
  Bytes rows = indices;
  if (interlaced) {
    rows.clear();
    kestrine::codecs::gif::for_each_interlaced_row(h, [&](std::uint32_t y) {
      rows.insert(rows.end(), indices.begin() + y * w, indices.begin() + (y + 1) * w);
    });
  }
  (void)kestrine::codecs::gif::write_lzw(rows, nullptr, out);
  return out;
}

inline Bytes graphic_control(bool transparent, std::uint8_t index, std::uint8_t block_size = 4,
                             std::uint8_t packed_extra = 0) {
  return {0x21, 0xF9, block_size, static_cast<std::uint8_t>(packed_extra | (transparent ? 1 : 0)), 0, 0, index, 0};
}

// (i, i, i) for i < n.
inline Bytes grey_table(std::size_t n) {
  Bytes t;
  for (std::size_t i = 0; i < n; ++i) t.insert(t.end(), 3, static_cast<std::uint8_t>(i));
  return t;
}

}  // namespace gif_test
