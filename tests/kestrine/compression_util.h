// Helpers shared by the DEFLATE tests: fixture loading and a tiny bit
// packer for hand-made streams.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace compression_test {

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path zlib_fixtures() { return std::filesystem::path(QUARNE_FIXTURES) / "zlib"; }

// Packs fields least significant bit first; Huffman codes go most
// significant bit first as RFC 1951 stores them.
struct Bits {
  std::vector<std::uint8_t> bytes;
  unsigned used = 0;  // bits used in the last byte
  void put(std::uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      if (used == 0) bytes.push_back(0);
      bytes.back() |= ((v >> i) & 1) << used;
      used = (used + 1) & 7;
    }
  }
  void code(std::uint32_t c, unsigned n) {
    for (unsigned i = n; i-- > 0;) put((c >> i) & 1, 1);
  }
  // Fixed-code literal/length symbol.
  void fixed(unsigned sym) {
    if (sym < 144) code(0x30 + sym, 8);
    else if (sym < 256) code(0x190 + sym - 144, 9);
    else if (sym < 280) code(sym - 256, 7);
    else code(0xC0 + sym - 280, 8);
  }
  // A zlib stream around these bits with the given trailer.
  std::vector<std::uint8_t> zlib(std::uint32_t adler) const {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size() + 6);
    out.push_back(0x78);
    out.push_back(0x01);
    for (auto b : bytes) out.push_back(b);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(adler >> s));
    return out;
  }
};

}  // namespace compression_test
