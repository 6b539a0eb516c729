// The records that pass between the stages of the VP8 encoder: the
// frame's segment parameters and one decision record per macroblock.
#pragma once
#include <array>
#include <cstdint>

#include "kestrine/codecs/webp/encode/vp8/dct.h"

namespace kestrine::codecs::webp::encoder {

struct SegmentParams {
  struct Segment {
    std::uint8_t quant = 0;         // 0..127
    std::uint8_t filter_level = 0;  // 0..63
  };
  std::array<Segment, 4> segments{};
  std::uint64_t num_segments = 1;
  std::int8_t dq_uv_dc = 0;
  std::int8_t dq_uv_ac = 0;
};

// Luma mode 4 stands for intra 4x4 coding.
inline constexpr std::uint8_t LUMA_INTRA4 = 4;

// The luma coding of a macroblock: intra 16x16 with `mode` 0..3 (DC, TM, V,
// H), its Y2 levels and 16 AC blocks, or intra 4x4 (mode 4) with 16
// sub-block modes and 16 luma blocks. Levels are in zigzag order.
struct LumaDecision {
  std::uint8_t mode = 0;
  std::array<std::uint8_t, 16> modes{};     // intra 4x4 modes, blocks in raster order
  Block16 dc_levels{};                      // intra 16x16: the Y2 block
  std::array<Block16, 16> levels{};         // AC blocks (position 0 unused) or intra 4x4 blocks
  std::array<std::uint8_t, 256> recon{};
  std::uint64_t score = 0;
  std::uint32_t d = 0, sd = 0, h = 0, r = 0;
  std::uint32_t nz = 0;  // bit k: luma block k non-zero; bit 24: the Y2 block

  bool is_intra4() const { return mode == LUMA_INTRA4; }
};

struct ChromaDecision {
  std::uint8_t mode = 0;
  std::array<Block16, 8> levels{};  // U blocks 0..3, then V blocks 0..3
  std::array<std::uint8_t, 64> recon_u{}, recon_v{};
  std::uint64_t score = 0;
  std::uint32_t d = 0, h = 0, r = 0;
  std::uint32_t nz = 0;  // bit 16 + b for chroma block b
  std::array<std::array<std::int8_t, 3>, 2> derr{};
};

struct MacroblockRecord {
  LumaDecision luma;
  std::uint64_t x = 0, y = 0;
  ChromaDecision chroma;
  std::uint8_t segment = 0;
};

}  // namespace kestrine::codecs::webp::encoder
