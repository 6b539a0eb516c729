// Helpers shared by the DEFLATE tests: fixture loading and a tiny bit
// packer for hand-made streams.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "file_util.h"

namespace compression_test {

using file_test::read_file;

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

// Reads back the blocks of a zlib stream made only of fixed-Huffman blocks:
// per block its BFINAL bit and its (length, distance-or-byte) pairs, length
// 0 meaning a literal.
struct FixedBlock {
  bool final = false;
  std::vector<std::pair<unsigned, unsigned>> tokens;
};
inline std::vector<FixedBlock> read_fixed_blocks(const std::vector<std::uint8_t>& z) {
  std::size_t pos = 16;  // bit position after the zlib header
  auto bit = [&]() { unsigned b = (z.at(pos / 8) >> (pos % 8)) & 1; ++pos; return b; };
  auto bits = [&](unsigned n) { unsigned v = 0; for (unsigned i = 0; i < n; ++i) v |= bit() << i; return v; };
  auto code = [&](unsigned n) { unsigned v = 0; for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit(); return v; };
  static const unsigned lbase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                                     35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const unsigned lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  std::vector<FixedBlock> out;
  for (;;) {
    FixedBlock b;
    b.final = bit();
    if (bits(2) != 1) throw std::runtime_error("not a fixed block");
    for (;;) {
      unsigned c = code(7), sym;
      if (c <= 23) sym = 256 + c;
      else {
        c = (c << 1) | bit();
        if (c >= 0x30 && c <= 0xBF) sym = c - 0x30;
        else if (c >= 0xC0 && c <= 0xC7) sym = 280 + c - 0xC0;
        else sym = 144 + (((c << 1) | bit()) - 0x190);
      }
      if (sym == 256) break;
      if (sym < 256) { b.tokens.push_back({0, sym}); continue; }
      unsigned li = sym - 257;
      unsigned len = lbase[li] + bits(lextra[li]);
      unsigned dc = code(5);
      unsigned dbase = dc < 4 ? dc + 1 : ((2 + (dc & 1)) << ((dc - 2) / 2)) + 1;
      unsigned dext = dc < 4 ? 0 : (dc - 2) / 2;
      b.tokens.push_back({len, dbase + bits(dext)});
    }
    out.push_back(b);
    if (b.final) return out;
  }
}

}  // namespace compression_test
