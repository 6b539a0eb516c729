// Test-side JPEG building blocks: marker segments, and a DC-only block
// coder over the standard luminance tables.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrine/codecs/jpeg/decode/entropy.h"

namespace jpeg_test {

using Bytes = std::vector<std::uint8_t>;
namespace std_tables = kestrine::codecs::jpeg::standard_huff_table;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes seg(std::uint8_t code, const Bytes& payload) {
  const std::size_t n = payload.size() + 2;
  Bytes out = {0xFF, code, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline const Bytes SOI = {0xFF, 0xD8};
inline const Bytes EOI = {0xFF, 0xD9};

struct Comp {
  std::uint8_t id, hv, tq;
};

inline Bytes sof(std::uint8_t code, std::uint16_t w, std::uint16_t h, std::vector<Comp> comps) {
  Bytes p = {8, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
             static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
             static_cast<std::uint8_t>(comps.size())};
  for (const Comp& c : comps) p.insert(p.end(), {c.id, c.hv, c.tq});
  return seg(code, p);
}

// Table `id` with every value q.
inline Bytes dqt(std::uint8_t id, std::uint8_t q) {
  Bytes p = {id};
  p.insert(p.end(), 64, q);
  return seg(0xDB, p);
}

inline Bytes dht(std::uint8_t class_id, std_tables::Kind k) {
  const auto& s = std_tables::bits(k);
  Bytes p = {class_id};
  p.insert(p.end(), s.counts.begin(), s.counts.end());
  p.insert(p.end(), s.values.begin(), s.values.end());
  return seg(0xC4, p);
}

// One component, id 1, tables 0/0.
inline Bytes sos(std::uint8_t ss = 0, std::uint8_t se = 63, std::uint8_t ahal = 0) {
  return seg(0xDA, {1, 1, 0x00, ss, se, ahal});
}

inline Bytes dri(std::uint16_t n) {
  return seg(0xDD, {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
}

// Most-significant-bit-first writer with FF stuffing; flush pads with ones.
struct BitSink {
  Bytes out;
  std::uint32_t acc = 0;
  int n = 0;
  void put(std::uint32_t v, int len) {
    for (int i = len - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++n == 8) {
        out.push_back(static_cast<std::uint8_t>(acc));
        if (acc == 0xFF) out.push_back(0);
        acc = 0;
        n = 0;
      }
    }
  }
  Bytes flush() {
    while (n != 0) put(1, 1);
    Bytes r = std::move(out);
    out.clear();
    return r;
  }
};

// The canonical code of `symbol` in a standard table: (code, length).
inline std::pair<std::uint32_t, int> code_of(std_tables::Kind k, std::uint8_t symbol) {
  const auto& s = std_tables::bits(k);
  std::uint32_t code = 0;
  std::size_t i = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int j = 0; j < s.counts[len - 1]; ++j, ++i, ++code)
      if (s.values[i] == symbol) return {code, len};
    code <<= 1;
  }
  return {0, 0};
}

// A DC difference followed by end-of-block, standard luminance tables.
inline void dc_only_block(BitSink& b, int diff) {
  int cat = 0;
  for (int a = diff < 0 ? -diff : diff; a; a >>= 1) ++cat;
  auto [code, len] = code_of(std_tables::DC_LUMA, static_cast<std::uint8_t>(cat));
  b.put(code, len);
  if (cat) b.put(static_cast<std::uint32_t>(diff < 0 ? diff + (1 << cat) - 1 : diff), cat);
  auto [eob, elen] = code_of(std_tables::AC_LUMA, 0);
  b.put(eob, elen);
}

// Grey baseline header with quantisation 8 everywhere, so a DC-only block
// of value d decodes to 128 + d.
inline Bytes grey_header(std::uint16_t w, std::uint16_t h, std::uint8_t hv = 0x11) {
  return cat({SOI, dqt(0, 8), sof(0xC0, w, h, {{1, hv, 0}}), dht(0x00, std_tables::DC_LUMA),
              dht(0x10, std_tables::AC_LUMA)});
}

inline Bytes fixture(const std::string& name) {
  std::ifstream f(std::filesystem::path(QUARNE_FIXTURES) / "jpeg" / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The samples of a binary PNM file.
inline Bytes pnm_samples(const std::string& name) {
  Bytes d = fixture(name);
  int fields = 0;
  std::size_t p = 0;
  while (fields < 4 && p < d.size()) {
    while (p < d.size() && std::isspace(d[p])) ++p;
    while (p < d.size() && !std::isspace(d[p])) ++p;
    ++fields;
  }
  return Bytes(d.begin() + static_cast<std::ptrdiff_t>(p + 1), d.end());
}

}  // namespace jpeg_test
