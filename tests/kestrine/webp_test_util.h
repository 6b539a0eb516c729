// Test-side builders of lossless WebP streams and RIFF containers: an
// LSB-first bit writer, canonical prefix codes and chunk assembly.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace webp_test {

using Bytes = std::vector<std::uint8_t>;

struct BitWriter {
  Bytes bytes;
  unsigned used = 0;  // bits used in the last byte

  void put(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      if (used == 0) bytes.push_back(0);
      const std::uint32_t bit = i < 32 ? (value >> i) & 1u : 0;
      bytes.back() |= static_cast<std::uint8_t>(bit << used);
      used = (used + 1) & 7;
    }
  }
  // A code sent most significant bit first.
  void put_code(std::uint32_t code, unsigned len) {
    for (unsigned i = len; i-- > 0;) put((code >> i) & 1u, 1);
  }
};

// A canonical code from its lengths; write() sends one symbol.
struct PrefixCode {
  std::vector<std::uint16_t> lengths;
  std::vector<std::uint32_t> codes;

  explicit PrefixCode(std::vector<std::uint16_t> l) : lengths(std::move(l)), codes(lengths.size()) {
    std::array<std::uint32_t, 17> count{}, next{};
    for (auto v : lengths)
      if (v) ++count[v];
    for (unsigned b = 2; b <= 16; ++b) next[b] = (next[b - 1] + count[b - 1]) * 2;
    for (std::size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s]) codes[s] = next[lengths[s]]++;
  }
  void write(BitWriter& w, std::size_t symbol) const { w.put_code(codes[symbol], lengths[symbol]); }
};

// A prefix code in the simple form with one or two 8-bit symbols.
inline void simple_code(BitWriter& w, std::uint32_t s0) {
  w.put(1, 1);
  w.put(0, 1);
  w.put(1, 1);
  w.put(s0, 8);
}
inline void simple_code(BitWriter& w, std::uint32_t s0, std::uint32_t s1) {
  w.put(1, 1);
  w.put(1, 1);
  w.put(1, 1);
  w.put(s0, 8);
  w.put(s1, 8);
}

// A prefix code in the normal form: every code length is sent with a 4-bit
// code-length code over the lengths 0 to 15.
inline PrefixCode normal_code(BitWriter& w, std::size_t alphabet,
                              const std::vector<std::pair<std::size_t, std::uint16_t>>& used) {
  std::vector<std::uint16_t> lengths(alphabet, 0);
  for (auto [s, l] : used) lengths[s] = l;
  w.put(0, 1);
  w.put(15, 4);  // all 19 code-length code lengths follow
  static constexpr std::array<int, 19> ORDER = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int s : ORDER) w.put(s <= 15 ? 4 : 0, 3);
  w.put(0, 1);  // no explicit symbol count
  for (auto l : lengths) w.put_code(l, 4);
  return PrefixCode(lengths);
}

// The same code for every symbol of the list: the list must hold a power of two.
inline PrefixCode flat_code(BitWriter& w, std::size_t alphabet, const std::vector<std::size_t>& symbols) {
  std::uint16_t len = 0;
  while ((std::size_t{1} << len) < symbols.size()) ++len;
  std::vector<std::pair<std::size_t, std::uint16_t>> used;
  for (auto s : symbols) used.push_back({s, len});
  return normal_code(w, alphabet, used);
}

inline void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes chunk(const std::string& code, const Bytes& payload) {
  Bytes out(code.begin(), code.end());
  put32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  if (payload.size() & 1) out.push_back(0);
  return out;
}

inline Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes body = {'W', 'E', 'B', 'P'};
  for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes out = {'R', 'I', 'F', 'F'};
  put32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The 5-byte lossless header.
inline void vp8l_header(BitWriter& w, std::uint32_t width, std::uint32_t height, bool alpha) {
  w.put(0x2F, 8);
  w.put(width - 1, 14);
  w.put(height - 1, 14);
  w.put(alpha ? 1 : 0, 1);
  w.put(0, 3);
}

inline Bytes vp8x(std::uint8_t flags, std::uint32_t width, std::uint32_t height) {
  Bytes p = {flags, 0, 0, 0};
  for (std::uint32_t v : {width - 1, height - 1})
    for (int i = 0; i < 3; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return chunk("VP8X", p);
}

// A 1 x 1 lossless stream of one colour; the smallest image chunk.
inline Bytes tiny_vp8l(std::uint32_t width = 1, std::uint32_t height = 1) {
  BitWriter w;
  vp8l_header(w, width, height, false);
  w.put(0, 1);  // no transform
  w.put(0, 1);  // no colour cache
  w.put(0, 1);  // no meta codes
  for (std::uint32_t s : {7u, 8u, 9u, 255u, 0u}) simple_code(w, s);
  return w.bytes;
}

inline Bytes anmf(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                  const Bytes& sub_chunks) {
  Bytes p;
  for (std::uint32_t v : {x / 2, y / 2, w - 1, h - 1, 0u})
    for (int i = 0; i < 3; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  p.push_back(0);
  p.insert(p.end(), sub_chunks.begin(), sub_chunks.end());
  return chunk("ANMF", p);
}

}  // namespace webp_test
