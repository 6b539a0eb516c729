// Test-side builders of BMP files and ICO/CUR containers, written from the
// field layout alone.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/types/image.h"

namespace bmp_test {

using kestrine::Bytes;

inline void le(Bytes& out, std::uint64_t v, int n) {
  for (int k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
inline void set_le(Bytes& out, std::size_t at, std::uint64_t v, int n) {
  for (int k = 0; k < n; ++k) out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

struct Bmp {
  std::uint32_t header = 40;  // 12 writes the core layout
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::uint16_t bits = 24;
  std::uint32_t compression = 0;
  std::uint32_t colours = 0;
  Bytes masks = {};    // after a 40-byte header, or inside a larger one at 54
  Bytes palette = {};  // stored entries
  Bytes pixels = {};   // rows or RLE stream
  std::optional<std::uint32_t> data_offset = {};  // default: right after the palette
};

inline Bytes file(const Bmp& b) {
  Bytes dib;
  le(dib, b.header, 4);
  if (b.header == 12) {
    le(dib, static_cast<std::uint16_t>(b.width), 2);
    le(dib, static_cast<std::uint16_t>(b.height), 2);
    le(dib, 1, 2);
    le(dib, b.bits, 2);
  } else {
    le(dib, static_cast<std::uint32_t>(b.width), 4);
    le(dib, static_cast<std::uint32_t>(b.height), 4);
    le(dib, 1, 2);
    le(dib, b.bits, 2);
    le(dib, b.compression, 4);
    le(dib, 0, 4);
    le(dib, 2835, 4);
    le(dib, 2835, 4);
    le(dib, b.colours, 4);
    le(dib, 0, 4);
    if (b.header > 40) {
      dib.resize(b.header, 0);
      for (std::size_t i = 0; i < b.masks.size() && 40 + i < b.header; ++i) dib[40 + i] = b.masks[i];
    } else {
      append(dib, b.masks);
    }
  }
  append(dib, b.palette);
  Bytes f = {'B', 'M'};
  le(f, 14 + dib.size() + b.pixels.size(), 4);
  le(f, 0, 4);
  le(f, b.data_offset.value_or(static_cast<std::uint32_t>(14 + dib.size())), 4);
  append(f, dib);
  if (b.data_offset && *b.data_offset > f.size()) f.resize(*b.data_offset, 0);
  append(f, b.pixels);
  return f;
}

// n 4-byte entries with blue = green = red = level(i).
template <class F>
Bytes grey_entries(std::size_t n, F level) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::uint8_t>(level(i));
    out.insert(out.end(), {v, v, v, 0});
  }
  return out;
}
inline Bytes ramp(std::size_t n) { return grey_entries(n, [](std::size_t i) { return i; }); }
inline Bytes black_white() { return {0, 0, 0, 0, 255, 255, 255, 0}; }

struct IcoEntry {
  std::uint8_t width = 16, height = 16;
  std::uint16_t x = 0, y = 0;  // planes and bits, or a cursor's hotspot
  Bytes payload = {};
};

// Header, directory and payloads in order.
inline Bytes ico(std::uint16_t type, const std::vector<IcoEntry>& entries) {
  Bytes f;
  le(f, 0, 2);
  le(f, type, 2);
  le(f, entries.size(), 2);
  std::size_t at = 6 + 16 * entries.size();
  for (const IcoEntry& e : entries) {
    f.insert(f.end(), {e.width, e.height, 0, 0});
    le(f, e.x, 2);
    le(f, e.y, 2);
    le(f, e.payload.size(), 4);
    le(f, at, 4);
    at += e.payload.size();
  }
  for (const IcoEntry& e : entries) append(f, e.payload);
  return f;
}

// A 40-byte bitmap header as an entry stores it.
inline Bytes dib_header(std::uint32_t width, std::int32_t stored_height, std::uint16_t bits,
                        std::uint32_t colours = 0, std::uint32_t compression = 0) {
  Bytes d;
  le(d, 40, 4);
  le(d, width, 4);
  le(d, static_cast<std::uint32_t>(stored_height), 4);
  le(d, 1, 2);
  le(d, bits, 2);
  le(d, compression, 4);
  for (int i = 0; i < 3; ++i) le(d, 0, 4);  // image size, resolutions
  le(d, colours, 4);
  le(d, 0, 4);
  return d;
}

}  // namespace bmp_test

namespace bmp_test {

// An error as the tests compare it: the innermost message, its need, and the
// outermost context.
struct Seen {
  std::string message;
  std::uint64_t minimum = 0;
  kestrine::CodecError::Kind kind = kestrine::CodecError::Kind::Malformed;
  std::string label;
  std::uint64_t offset = 0;
  bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.label << "@" << s.offset << " " << s.message << " (need " << s.minimum << ")";
}

inline Seen seen(const kestrine::CodecError& e) {
  Seen s;
  const kestrine::CodecError* inner = &e;
  if (e.kind == kestrine::CodecError::Kind::At) {
    s.label = std::string(e.identity);
    s.offset = e.offset;
  }
  while (inner->kind == kestrine::CodecError::Kind::At) inner = inner->inner.get();
  s.message = inner->message;
  s.minimum = inner->minimum;
  s.kind = inner->kind;
  return s;
}

}  // namespace bmp_test
