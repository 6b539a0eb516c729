// Quantisation of the lossy encoder: the matrices and rate multipliers of
// one segment's quantiser index, and the plain quantiser of a 4x4 block.
#pragma once
#include <array>
#include <cstdint>

#include "kestrine/codecs/webp/encode/vp8/dct.h"
#include "kestrine/codecs/webp/encode/vp8/probability.h"

namespace kestrine::codecs::webp::encoder {

inline constexpr std::int32_t MAX_LEVEL = 2047;

// All arrays by raster position; (v * iq + bias) >> 17 is 0 exactly when
// v <= zthresh.
struct QuantMatrix {
  std::array<std::uint32_t, 16> bias{};
  std::array<std::uint32_t, 16> zthresh{};
  std::array<std::uint16_t, 16> q{};
  std::array<std::uint16_t, 16> iq{};
  std::array<std::uint16_t, 16> sharpen{};
};

struct SegmentQuant {
  QuantMatrix y1, y2, uv;
  std::int32_t lambda_i4 = 0, lambda_i16 = 0, lambda_uv = 0, lambda_mode = 0, tlambda = 0;
  std::int32_t lambda_trellis_i4 = 0, lambda_trellis_i16 = 0;
};

// Second-order AC steps: the AC table times 155 / 100, at least 8.
std::uint16_t y2_ac_step(int quant);

// quant is at most 127.
SegmentQuant segment_matrices(std::uint8_t quant, std::int8_t dq_uv_dc, std::int8_t dq_uv_ac);

// Quantises coeffs (raster order) in place to their dequantised values and
// writes the levels in zigzag order; true when any level is non-zero.
// Runs four positions at a time; the reference form is the plain loop.
bool quantize_block(Block16& coeffs, Block16& levels, const QuantMatrix& m);
bool quantize_block_reference(Block16& coeffs, Block16& levels, const QuantMatrix& m);

// Rate-distortion quantisation of one block of `type` (0..3) with starting
// context ctx: the levels along the cheapest path of score
// lambda * rate + 256 * weighted squared error, each level the rounded-down
// quotient or one more. Positions from the first coded one (1 for type 0,
// else 0) are rewritten, coeffs to their dequantised values; true when a
// level is non-zero.
bool trellis_quantize_block(Block16& coeffs, Block16& levels, const QuantMatrix& m, int ctx, int type,
                            std::int32_t lambda, const NodeTable<std::uint8_t>& probs);

}  // namespace kestrine::codecs::webp::encoder
