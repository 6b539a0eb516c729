// Test-side builder of classic TIFF files from the field layout alone:
// header, a payload area at offset 8, one directory, then its long values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/types/image.h"

namespace tiff_test {

using kestrine::Bytes;

struct Field {
  std::uint16_t tag;
  std::uint16_t type;
  std::vector<std::uint64_t> values;  // integers of the type's width
};

inline constexpr std::uint16_t BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, SSHORT = 8, SLONG = 9;

inline unsigned width_of(std::uint16_t type) {
  switch (type) {
    case SHORT:
    case SSHORT: return 2;
    case LONG:
    case SLONG: return 4;
    default: return 1;
  }
}

struct File {
  bool big_endian = false;
  Bytes payload;               // at offset 8
  std::vector<Field> fields;   // written in this order
  std::uint32_t next = 0;

  void put(Bytes& out, std::uint64_t v, unsigned n) const {
    for (unsigned k = 0; k < n; ++k)
      out.push_back(static_cast<std::uint8_t>(v >> (8 * (big_endian ? n - 1 - k : k))));
  }
  std::uint32_t directory_offset() const { return static_cast<std::uint32_t>(8 + payload.size()); }

  Bytes bytes() const {
    Bytes out = big_endian ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
    put(out, directory_offset(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    std::uint64_t extra_at = directory_offset() + 2 + 12 * fields.size() + 4;
    Bytes extra;
    put(out, fields.size(), 2);
    for (const Field& f : fields) {
      const unsigned w = width_of(f.type);
      Bytes value;
      for (auto v : f.values) put(value, v, w);
      put(out, f.tag, 2);
      put(out, f.type, 2);
      put(out, f.values.size(), 4);
      if (value.size() <= 4) {
        value.resize(4, 0);
        out.insert(out.end(), value.begin(), value.end());
      } else {
        put(out, extra_at + extra.size(), 4);
        extra.insert(extra.end(), value.begin(), value.end());
      }
    }
    put(out, next, 4);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
};

// An uncompressed strip image of one strip holding `pixels`.
inline File strip_image(std::uint32_t w, std::uint32_t h, std::vector<std::uint64_t> bits,
                        std::uint16_t photometric, Bytes pixels, bool big_endian = false) {
  File f;
  f.big_endian = big_endian;
  f.payload = std::move(pixels);
  const auto spp = static_cast<std::uint64_t>(bits.size());
  f.fields = {{256, LONG, {w}},          {257, LONG, {h}},     {258, SHORT, std::move(bits)},
              {259, SHORT, {1}},         {262, SHORT, {photometric}},
              {273, LONG, {8}},          {277, SHORT, {spp}},  {278, LONG, {h}},
              {279, LONG, {f.payload.size()}}};
  return f;
}

inline Field* find(File& f, std::uint16_t tag) {
  for (auto& x : f.fields)
    if (x.tag == tag) return &x;
  return nullptr;
}

inline void set(File& f, std::uint16_t tag, std::uint16_t type, std::vector<std::uint64_t> values) {
  if (Field* x = find(f, tag)) *x = {tag, type, std::move(values)};
  else f.fields.push_back({tag, type, std::move(values)});
}

inline std::string message(const kestrine::CodecError& e) {
  return e.kind == kestrine::CodecError::Kind::At ? message(*e.inner) : e.message;
}

}  // namespace tiff_test
