#include "kestrine/codecs/jpeg/decode/smoothing.h"

#include <algorithm>
#include <limits>

#include "common/checked.h"

namespace kestrine::codecs::jpeg {

namespace {

struct Prediction {
  std::uint8_t position;  // natural index
  std::int16_t weights[25];  // rows r-2..r+2, columns c-2..c+2
};

constexpr Prediction PREDICTIONS[10] = {
    {1, {-1, -1, 0, 1, 1, -3, 13, 0, -13, 3, -3, 38, 0, -38, 3, -3, 13, 0, -13, 3, -1, -1, 0, 1, 1}},
    {8, {-1, -3, -3, -3, -1, -1, 13, 38, 13, -1, 0, 0, 0, 0, 0, 1, -13, -38, -13, 1, 1, 3, 3, 3, 1}},
    {16, {0, 0, 1, 0, 0, 0, 2, 7, 2, 0, 0, -5, -14, -5, 0, 0, 2, 7, 2, 0, 0, 0, 1, 0, 0}},
    {9, {-1, 0, 0, 0, 1, 0, 9, 0, -9, 0, 0, 0, 0, 0, 0, 0, -9, 0, 9, 0, 1, 0, 0, 0, -1}},
    {2, {0, 0, 0, 0, 0, 0, 2, -5, 2, 0, 1, 7, -14, 7, 1, 0, 2, -5, 2, 0, 0, 0, 0, 0, 0}},
    {3, {0, 0, 0, 0, 0, 0, 1, 0, -1, 0, 0, 2, 0, -2, 0, 0, 1, 0, -1, 0, 0, 0, 0, 0, 0}},
    {10, {0, 0, 0, 0, 0, 0, 1, -3, 1, 0, 0, 0, 0, 0, 0, 0, -1, 3, -1, 0, 0, 0, 0, 0, 0}},
    {17, {0, 0, 0, 0, 0, 0, 1, 0, -1, 0, 0, -3, 0, 3, 0, 0, 1, 0, -1, 0, 0, 0, 0, 0, 0}},
    {24, {0, 0, 0, 0, 0, 0, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, -1, -2, -1, 0, 0, 0, 0, 0, 0}},
    {0, {-2, -6, -8, -6, -2, -6, 6, 42, 6, -6, -8, 42, 152, 42, -8,
         -6, 6, 42, 6, -6, -2, -6, -8, -6, -2}},
};

std::int64_t sat_mul64(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
}

std::int64_t sat_add64(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::int32_t smoothing_prediction(std::int64_t num, std::int32_t q) {
  if (q == 0) return 0;
  const std::int64_t a = 128 * std::int64_t{q}, b = 256 * std::int64_t{q};
  if (num >= 0) return static_cast<std::int32_t>(static_cast<std::uint64_t>(sat_add64(num, a) / b));
  const std::int32_t quotient =
      static_cast<std::int32_t>(static_cast<std::uint64_t>(sat_add64(a, -std::max(num, -std::numeric_limits<std::int64_t>::max())) / b));
  return quotient == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max()
                                                               : -quotient;
}

void smooth_dc_block(const std::int32_t* coefs, std::uint32_t bw, std::uint32_t bh, std::uint32_t bx,
                     std::uint32_t by, const Dequant& q, std::int32_t* out) {
  std::int64_t dc[25];
  for (int r = 0; r < 5; ++r) {
    const std::int64_t row = std::clamp<std::int64_t>(std::int64_t{by} + r - 2, 0, bh - 1);
    for (int c = 0; c < 5; ++c) {
      const std::int64_t col = std::clamp<std::int64_t>(std::int64_t{bx} + c - 2, 0, bw - 1);
      dc[r * 5 + c] = coefs[(static_cast<std::size_t>(row) * bw + static_cast<std::size_t>(col)) * 64];
    }
  }
  std::fill(out, out + 64, 0);
  for (const Prediction& p : PREDICTIONS) {
    std::int64_t s = 0;
    for (int i = 0; i < 25; ++i) s += p.weights[i] * dc[i];
    out[p.position] = smoothing_prediction(sat_mul64(q[0], s), q[p.position]);
  }
}

}  // namespace kestrine::codecs::jpeg
