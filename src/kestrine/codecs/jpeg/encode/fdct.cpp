#include "kestrine/codecs/jpeg/encode/fdct.h"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/alloc.h"

namespace kestrine::codecs::jpeg::encode {

void load_fdct_samples(std::array<std::int32_t, 64>& out, std::span<const std::uint8_t> plane,
                       std::size_t width, std::size_t height, std::size_t bx, std::size_t by) {
  const std::size_t x0 = 8 * bx, y0 = 8 * by;
  for (std::size_t r = 0; r < 8; ++r) {
    const std::size_t row = std::min(y0 + r, height - 1) * width;
    for (std::size_t c = 0; c < 8; ++c)
      out[r * 8 + c] = static_cast<std::int32_t>(plane[row + std::min(x0 + c, width - 1)]) - 128;
  }
}

namespace fdct {

namespace {

// One 1-D pass over d[0], d[step], ..., d[7 * step]; `last` picks the
// second pass's descaling.
void pass(std::int32_t* d, std::size_t step, bool last) {
  auto at = [&](int i) -> std::int32_t& { return d[i * step]; };
  const std::int32_t t0 = at(0) + at(7), t7 = at(0) - at(7), t1 = at(1) + at(6), t6 = at(1) - at(6);
  const std::int32_t t2 = at(2) + at(5), t5 = at(2) - at(5), t3 = at(3) + at(4), t4 = at(3) - at(4);
  const std::int32_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
  const std::int32_t e = (t12 + t13) * 4433;
  const std::int32_t z1 = t4 + t7, z2 = t5 + t6, z3 = t4 + t6, z4 = t5 + t7;
  const std::int32_t z5 = (z3 + z4) * 9633;
  const std::int32_t a = z5 - 16069 * z3, b = z5 - 3196 * z4, p = -7373 * z1, q = -20995 * z2;
  const std::int32_t s[8] = {t10 + t11,          12299 * t7 + p + b, e + 6270 * t13,     25172 * t6 + q + a,
                             t10 - t11,          16819 * t5 + q + b, e - 15137 * t12,    2446 * t4 + p + a};
  for (int j = 0; j < 8; ++j) {
    if (j == 0 || j == 4)
      at(j) = last ? (s[j] + 2) >> 2 : s[j] * 4;
    else
      at(j) = last ? (s[j] + 16384) >> 15 : (s[j] + 1024) >> 11;
  }
}

}  // namespace

void fdct_strided(std::int32_t* block, std::size_t stride) {
  for (std::size_t r = 0; r < 8; ++r) pass(block + r * 8 * stride, stride, false);
  for (std::size_t c = 0; c < 8; ++c) pass(block + c * stride, 8 * stride, true);
}

void fdct_accurate_int_four_coefficient_major_packed(std::array<std::int32_t, 256>& blocks) {
  for (std::size_t b = 0; b < 4; ++b) fdct_strided(blocks.data() + b, 4);
}

}  // namespace fdct

CodecResult<QuantizedPlane> fdct_quantize(std::span<const std::uint8_t> plane, std::size_t width,
                                          std::size_t height, const QuantDivisors& divisors,
                                          const WorkToken* token) {
  QuantizedPlane out;
  out.blocks_w = (width + 7) / 8;
  out.blocks_h = (height + 7) / 8;
  std::size_t count = 0;
  if (__builtin_mul_overflow(out.blocks_w, out.blocks_h, &count))
    return std::unexpected(CodecError::dimensions("JPEG plane is too large"));
  auto blocks = common::try_zeroed<CoefficientBlock>(count);
  if (!blocks) return std::unexpected(CodecError::dimensions(NO_MEMORY));
  out.blocks = std::move(*blocks);
  auto block_row = [&](std::size_t by) {
    std::array<std::int32_t, 64> samples;
    for (std::size_t bx = 0; bx < out.blocks_w; ++bx) {
      load_fdct_samples(samples, plane, width, height, bx, by);
      fdct::fdct_strided(samples.data(), 1);
      auto& dst = out.blocks[by * out.blocks_w + bx];
      for (std::size_t k = 0; k < 64; ++k)
        dst[k] = quantize(samples[k], divisors.divisor[k], divisors.reciprocal[k]);
    }
  };
  if (!token) {
    // Block rows are independent; without work checks they go to the pool.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.blocks_h, 4), [&](const auto& r) {
      for (std::size_t by = r.begin(); by < r.end(); ++by) block_row(by);
    });
    return out;
  }
  std::array<std::int32_t, 64> samples;
  for (std::size_t by = 0; by < out.blocks_h; ++by) {
    if (auto c = check_cancelled(token); !c) return std::unexpected(std::move(c.error()));
    for (std::size_t bx = 0; bx < out.blocks_w; ++bx) {
      load_fdct_samples(samples, plane, width, height, bx, by);
      fdct::fdct_strided(samples.data(), 1);
      auto& dst = out.blocks[by * out.blocks_w + bx];
      for (std::size_t k = 0; k < 64; ++k)
        dst[k] = quantize(samples[k], divisors.divisor[k], divisors.reciprocal[k]);
      if (token)
        if (auto c = check_cancelled(token); !c) return std::unexpected(std::move(c.error()));
    }
  }
  return out;
}

}  // namespace kestrine::codecs::jpeg::encode
