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

namespace huffman {

struct DerivedTable {
  std::array<std::uint32_t, 256> code{};
  std::array<std::uint8_t, 256> size{};
  static DerivedTable build(std::span<const std::uint8_t, 16> bits, std::span<const std::uint8_t> values);
};

namespace standard_derived_tables {
// Luminance DC, chrominance DC, luminance AC, chrominance AC; built once.
const std::array<DerivedTable, 4>& tables();
}  // namespace standard_derived_tables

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
