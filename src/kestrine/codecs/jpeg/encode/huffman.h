// Baseline Huffman coding of quantised blocks into one scan.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/jpeg/encode/fdct.h"
#include "kestrine/codecs/jpeg/encode/marker.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::jpeg::encode {

// One component's coefficients and how it sits in the frame and scan.
struct CompData {
  std::vector<CoefficientBlock> blocks;
  std::size_t blocks_w = 0;
  std::size_t blocks_h = 0;
  std::uint8_t h = 1, v = 1;
  std::uint8_t tq = 0;
  std::uint8_t id = 1;
  std::uint8_t dc_table = 0, ac_table = 0;
};

// An error raised deep inside the coding loops, where no result can be
// returned; the encoder's entry turns it back into its result.
struct EncodeFailure {
  CodecError error;
};

namespace huffman {

struct DerivedTable {
  std::array<std::uint32_t, 256> code{};
  std::array<std::uint8_t, 256> size{};
  static constexpr DerivedTable build(std::span<const std::uint8_t, 16> bits, std::span<const std::uint8_t> values) {
    DerivedTable t;
    std::uint32_t code = 0;
    std::size_t k = 0;
    for (std::uint8_t len = 1; len <= 16; ++len) {
      for (std::uint8_t i = 0; i < bits[len - 1] && k < values.size(); ++i, ++k) {
        t.code[values[k]] = code++;
        t.size[values[k]] = len;
      }
      code <<= 1;
    }
    return t;
  }
};

namespace standard_derived_tables {
// Luminance DC, chrominance DC, luminance AC, chrominance AC; built at compile time.
const std::array<DerivedTable, 4>& tables();
}  // namespace standard_derived_tables

// Ready AC codes of the standard luma (0) or chroma (1) table: the entry at
// run * 255 + (v + 127), for v in -127..127 and v != 0, holds the code of
// (run, size) followed by the magnitude bits, shifted left 8, or'ed with the
// total length.
const std::array<std::uint32_t, 16 * 255>& standard_ac_ready(int table);

// Unstuffed bits, most significant first: whole 64-bit words and a tail of
// `bits` bits in the low end of `acc`. Joined into a BitWriter afterwards,
// so that rows of a scan can be coded apart and in any order.
struct RawBitRecord {
  std::vector<std::uint64_t> words;
  std::uint64_t acc = 0;
  std::uint32_t bits = 0;

  // `n` in 1..32, `code` holding exactly that many bits.
  [[gnu::always_inline]] void put(std::uint32_t code, std::uint32_t n) {
    const std::uint32_t free = 64 - bits;
    if (n < free) {
      acc = (acc << n) | code;
      bits += n;
      return;
    }
    const std::uint32_t m = n - free;
    words.push_back((acc << free) | (static_cast<std::uint64_t>(code) >> m));
    acc = code & ((std::uint64_t{1} << m) - 1);
    bits = m;
  }
  void clear() {
    words.clear();
    acc = 0;
    bits = 0;
  }
};

inline constexpr char BLOCK_CAPACITY_EXCEEDED[] = "baseline JPEG block exceeded raw entropy capacity";
// Throws the EncodeFailure that carries BLOCK_CAPACITY_EXCEEDED.
[[noreturn]] void block_capacity_exceeded();

// The bits of one block, most significant first: whole words, then
// `pending_bits` bits right-aligned in `pending`.
struct RawBlockWriter {
  std::array<std::uint64_t, 32> words;
  std::uint64_t full_words = 0;
  std::uint64_t pending = 0;
  std::uint8_t pending_bits = 0;

  void clear() {
    full_words = 0;
    pending = 0;
    pending_bits = 0;
  }
  // `b` holding exactly `n` bits, n in 1..32.
  void put(std::uint64_t b, std::uint32_t n) {
    const std::uint32_t f = 64u - pending_bits;
    if (n < f) {
      pending = (pending << n) | b;
      pending_bits = static_cast<std::uint8_t>(pending_bits + n);
      return;
    }
    store((pending << f) | (b >> (n - f)));  // f <= n <= 32 here
    pending = b & ((std::uint64_t{1} << (n - f)) - 1);
    pending_bits = static_cast<std::uint8_t>(n - f);
  }

 private:
  void store(std::uint64_t word) {
    // A hard bound: quantised 8-bit data never comes close.
    if (full_words == words.size()) [[unlikely]]
      block_capacity_exceeded();
    words[full_words++] = word;
  }
};

// The tables one component codes with.
struct BlockTables {
  const DerivedTable* dc;
  const DerivedTable* ac;
  const std::uint32_t* ready;
};

// Lane `lane` of a coefficient packet with its DC difference.
void code_packet_block(RawBitRecord& rec, const CoefficientPacket& packet, std::size_t lane, std::int32_t diff,
                       const BlockTables& t);

// The same bits as code_packet_block, from the quantised packet's masks.
void code_zigzag_block(RawBitRecord& rec, const QuantisedPacket& packet, std::size_t lane, std::int32_t diff,
                       const BlockTables& t);
void code_zigzag_block(RawBlockWriter& rec, const QuantisedPacket& packet, std::size_t lane, std::int32_t diff,
                       const BlockTables& t);
// A block that only completes an MCU: DC difference 0 and end of block.
void code_dummy_block(RawBitRecord& rec, const BlockTables& t);
// Appends the record's bits to the writer, stuffing as it goes.
void join_record(BitWriter& w, const RawBitRecord& rec);

}  // namespace huffman

struct EntropyCheckpoint {
  const WorkToken* token = nullptr;
  std::uint64_t measured = 0;
  std::uint64_t remaining = 1024;
  std::uint64_t mcu_countdown = 1024;
};

void encode_baseline_without_token(Bytes& out, std::span<const CompData> components, std::uint8_t hmax,
                                   std::uint8_t vmax, const std::array<const huffman::DerivedTable*, 2>& dc,
                                   const std::array<const huffman::DerivedTable*, 2>& ac,
                                   std::uint16_t restart_interval);

// The same bytes, polling the token as the scan grows.
CodecResult<void> encode_baseline_entropy(Bytes& out, std::span<const CompData> components, std::uint8_t hmax,
                                          std::uint8_t vmax, const std::array<const huffman::DerivedTable*, 2>& dc,
                                          const std::array<const huffman::DerivedTable*, 2>& ac,
                                          std::uint16_t restart_interval, EntropyCheckpoint& checkpoint);

}  // namespace kestrine::codecs::jpeg::encode
