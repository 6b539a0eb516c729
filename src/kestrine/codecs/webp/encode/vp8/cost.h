// Rate and distortion measures of the lossy encoder's mode decision. Rates
// are in 1/256 bit, estimated from coefficient probabilities; nothing here
// writes bits or changes the probabilities.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "kestrine/codecs/webp/encode/vp8/probability.h"
#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp::encoder {

// Cost of coding a 0 bit at probability p (of a 0, in 256ths); a 1 bit at
// p costs the entry at 255 - p. Close to 256 * log2(256 / p), but these
// exact values are what the encoder's choices are made with.
inline constexpr std::array<std::uint16_t, 256> BIT_COST = {
    1792, 1792, 1792, 1536, 1536, 1408, 1366, 1280, 1280, 1216, 1178, 1152, 1110, 1076, 1061, 1024,
    1024, 992, 968, 951, 939, 911, 896, 878, 871, 854, 838, 820, 811, 794, 786, 768,
    768, 752, 740, 732, 720, 709, 704, 690, 683, 672, 666, 655, 647, 640, 631, 622,
    615, 607, 598, 592, 586, 576, 572, 564, 559, 555, 547, 541, 534, 528, 522, 512,
    512, 504, 500, 494, 488, 483, 477, 473, 467, 461, 458, 452, 448, 443, 438, 434,
    427, 424, 419, 415, 410, 406, 403, 399, 394, 390, 384, 384, 377, 374, 370, 366,
    362, 359, 355, 351, 347, 342, 342, 336, 333, 330, 326, 323, 320, 316, 312, 308,
    305, 302, 299, 296, 293, 288, 287, 283, 280, 277, 274, 272, 268, 266, 262, 256,
    256, 256, 251, 248, 245, 242, 240, 237, 234, 232, 228, 226, 223, 221, 218, 216,
    214, 211, 208, 205, 203, 201, 198, 196, 192, 191, 188, 187, 183, 181, 179, 176,
    175, 171, 171, 168, 165, 163, 160, 159, 156, 154, 152, 150, 148, 146, 144, 142,
    139, 138, 135, 133, 131, 128, 128, 125, 123, 121, 119, 117, 115, 113, 111, 110,
    107, 105, 103, 102, 100, 98, 96, 94, 92, 91, 89, 86, 86, 83, 82, 80,
    77, 76, 74, 73, 71, 69, 67, 66, 64, 63, 61, 59, 57, 55, 54, 52,
    51, 49, 47, 46, 44, 43, 41, 40, 38, 36, 35, 33, 32, 30, 29, 27,
    25, 24, 22, 21, 19, 18, 16, 15, 13, 12, 10, 9, 7, 6, 4, 3,
};

inline std::uint32_t bit_cost(int bit, std::uint8_t p) { return BIT_COST[bit ? 255 - p : p]; }

// The bits of each sub-block mode (this encoder's numbering) along the
// key-frame sub-block mode tree, with the node each bit is read at.
struct SubblockModePath {
  std::uint8_t n;
  std::uint8_t bits[7];
  std::uint8_t nodes[7];
};
inline constexpr SubblockModePath SUBBLOCK_MODE_PATHS[10] = {
    {1, {0}, {0}},
    {2, {1, 0}, {0, 1}},
    {3, {1, 1, 0}, {0, 1, 2}},
    {5, {1, 1, 1, 0, 0}, {0, 1, 2, 3, 4}},
    {6, {1, 1, 1, 0, 1, 0}, {0, 1, 2, 3, 4, 5}},
    {6, {1, 1, 1, 0, 1, 1}, {0, 1, 2, 3, 4, 5}},
    {5, {1, 1, 1, 1, 0}, {0, 1, 2, 3, 6}},
    {6, {1, 1, 1, 1, 1, 0}, {0, 1, 2, 3, 6, 7}},
    {7, {1, 1, 1, 1, 1, 1, 0}, {0, 1, 2, 3, 6, 7, 8}},
    {7, {1, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 6, 7, 8}},
};

// Header costs of the prediction modes: intra 16x16 by DC, TM, V, H (their
// key-frame luma-mode codes), chroma by DC, TM, V, H, and the cost of
// choosing intra 4x4 at all (a 0 bit at 145).
inline constexpr std::uint32_t I16_MODE_COSTS[4] = {663, 919, 872, 919};
inline constexpr std::uint32_t UV_MODE_COSTS[4] = {302, 984, 439, 642};
inline constexpr std::uint32_t INTRA4_HEADER_COST = 211;

using I4CostTable = std::array<std::array<std::array<std::uint16_t, 10>, 10>, 10>;
// [mode above][mode left][mode]: the cost of coding a sub-block mode under
// the fixed key-frame probabilities of its neighbours' modes.
extern const I4CostTable I4_FIXED_COSTS;

// The part of a level's cost that does not depend on the probabilities: the
// sign bit and a category's extra bits. Levels 9 and 10 both cost 640.
extern const std::array<std::uint16_t, 2048> LEVEL_FIXED_COSTS;

// Cost of a level (0..2047) under the 11 node probabilities p of its band
// and context; a non-zero ctx also pays the "not end of block" bit.
inline std::uint32_t level_cost(int v, const std::uint8_t* p, int ctx) {
  std::uint32_t cost = ctx != 0 ? bit_cost(1, p[0]) : 0;
  if (v == 0) return cost + bit_cost(0, p[1]);
  cost += LEVEL_FIXED_COSTS[v] + bit_cost(1, p[1]);
  if (v == 1) return cost + bit_cost(0, p[2]);
  cost += bit_cost(1, p[2]);
  if (v <= 4) {
    cost += bit_cost(0, p[3]);
    if (v == 2) return cost + bit_cost(0, p[4]);
    return cost + bit_cost(1, p[4]) + bit_cost(v == 4, p[5]);
  }
  cost += bit_cost(1, p[3]);
  if (v <= 10) return cost + bit_cost(0, p[6]) + bit_cost(v >= 7, p[7]);
  cost += bit_cost(1, p[6]);
  if (v <= 34) return cost + bit_cost(0, p[8]) + bit_cost(v >= 19, p[9]);
  return cost + bit_cost(1, p[8]) + bit_cost(v >= 67, p[10]);
}

// Cost of coding a level block (zigzag order) from position `first` with
// starting context ctx, under the probability plane of `type`.
inline std::uint32_t residual_cost(const Block16& levels, int first, int type, int ctx,
                                   const NodeTable<std::uint8_t>& probs) {
  const auto& plane = probs[type];
  int last = -1;
  for (int n = 15; n >= first; --n)
    if (levels[n] != 0) {
      last = n;
      break;
    }
  const std::uint8_t* p = plane[band_of(first)][ctx].data();
  if (last < 0) return bit_cost(0, p[0]);
  std::uint32_t cost = bit_cost(1, p[0]);
  for (int n = first;; ++n) {
    const int v = std::abs(levels[n]);
    if (v == 0) {
      cost += bit_cost(0, p[1]);
      p = plane[band_of(n + 1)][0].data();
      continue;
    }
    cost += level_cost(v, p, 0);
    if (n == 15) return cost;
    p = plane[band_of(n + 1)][v == 1 ? 1 : 2].data();
    if (n == last) return cost + bit_cost(0, p[0]);
    cost += bit_cost(1, p[0]);
  }
}

// Sum of squared differences of n bytes at two strides.
inline std::uint32_t sse(const std::uint8_t* a, int a_stride, const std::uint8_t* b, int b_stride, int w, int h) {
  std::uint32_t sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int d = a[y * a_stride + x] - b[y * b_stride + x];
      sum += static_cast<std::uint32_t>(d * d);
    }
  return sum;
}

// Spectral distortion of a reconstructed 4x4 block against its source,
// from the source's weighted transform.
inline std::uint32_t spectral_distortion(std::uint32_t source_spectrum, const std::uint8_t* rec, int rec_stride) {
  const std::uint32_t t = weighted_transform(rec, rec_stride);
  return (source_spectrum > t ? source_spectrum - t : t - source_spectrum) >> 5;
}

inline std::uint32_t saturating_add32(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// lambda * (R + H) + 256 * (D + SD).
inline std::uint64_t rd_score(std::int32_t lambda, std::uint32_t rate_plus_header, std::uint32_t distortion) {
  return static_cast<std::uint64_t>(lambda) * rate_plus_header + 256 * std::uint64_t{distortion};
}

}  // namespace kestrine::codecs::webp::encoder
