/*
 * Converts pixels to 4:2:0 planes and flattens what lies under transparent ones. rgb_to_yuv_planes
 * writes luma per pixel, then averages each 2x2 group in linear light through the gamma tables
 * before deriving chroma. clean_transparent_areas runs on the finished planes, since it reuses
 * their values as fill, and leaves the per-block luma work to smoothen_transparent_luma. Both
 * passes count pixels or samples and stop with an error when a work check fails.
 */
#include "kestrine/codecs/webp/encode/vp8/convert.h"

#include <algorithm>
#include <cmath>

#include "common/alloc.h"
#include "kestrine/codecs/webp/encode/vp8/frame.h"

namespace kestrine::codecs::webp::encoder {

namespace {

std::uint8_t luma(int r, int g, int b) {
  // 16-bit fixed point with rounding: black gives 16 and white gives 219 + 16 = 235.
  return static_cast<std::uint8_t>(((16839 * r + 33059 * g + 6420 * b + 32768) >> 16) + 16);
}

// The inputs carry 16 fraction bits and a further factor of four from the 2x2 sum, hence the shift
// by 18.
std::uint8_t clamp_chroma(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v >> 18, 0, 255)); }

// A counter of converted samples with a work check every 1024.
struct SampleCounter {
  const WorkToken* token;
  std::uint64_t n = 0;
  CodecResult<void> add(std::uint64_t k) {
    if (token == nullptr) return {};
    // The count carries over between calls, so rows shorter than 1024 samples still add up to a
    // check.
    for (std::uint64_t i = 0; i < k; ++i)
      if (++n % 1024 == 0)
        if (auto ok = check_cancelled(token); !ok) return ok;
    return {};
  }
};

}  // namespace

const GammaTables& gamma_tables() {
  static const GammaTables TABLES = [] {
    GammaTables t{};
    for (int v = 0; v < 256; ++v)
      t.to_linear[v] = static_cast<std::uint16_t>(std::floor(std::pow(v / 255.0, 0.8) * 4095 + 0.5));
    for (int k = 0; k <= 32; ++k)
      t.to_gamma[k] = static_cast<std::int32_t>(std::floor(std::pow(k * 128 / 4095.0, 1.25) * 255 + 0.5));
    // Entry 32 stands for linear 4096, one past the top of to_linear, and is held at full scale so
    // that interpolation has an upper end point.
    t.to_gamma[32] = 255;
    return t;
  }();
  return TABLES;
}

CodecResult<YuvPlanes> rgb_to_yuv_planes(std::span<const std::uint8_t> px, int bpp, std::uint32_t width,
                                         std::uint32_t height, const WorkToken* token) {
  // Rounds up without an addition that could overflow: a width of 5 gives 3 chroma columns.
  const std::size_t cw = width - width / 2, ch = height - height / 2;
  const std::size_t count = std::size_t{width} * height;
  YuvPlanes out;
  auto y = common::try_zeroed<std::uint8_t>(count);
  auto u = common::try_zeroed<std::uint8_t>(cw * ch);
  auto v = common::try_zeroed<std::uint8_t>(cw * ch);
  if (!y || !u || !v) return std::unexpected(CodecError::dimensions(NO_MEMORY));
  out.y = std::move(*y);
  out.u = std::move(*u);
  out.v = std::move(*v);
  SampleCounter counter{token};
  for (std::size_t row = 0; row < height; ++row) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &px[(row * width + x) * bpp];
      out.y[row * width + x] = luma(p[0], p[1], p[2]);
    }
    if (auto ok = counter.add(width); !ok) return std::unexpected(std::move(ok.error()));
  }
  const GammaTables& g = gamma_tables();
  for (std::size_t cy = 0; cy < ch; ++cy) {
    // For an odd height the last row is paired with itself; the columns below do the same for an
    // odd width.
    const std::size_t y0 = 2 * cy, y1 = std::min<std::size_t>(2 * cy + 1, height - 1);
    for (std::size_t cx = 0; cx < cw; ++cx) {
      const std::size_t x0 = 2 * cx, x1 = std::min<std::size_t>(2 * cx + 1, width - 1);
      const std::uint8_t* q[4] = {&px[(y0 * width + x0) * bpp], &px[(y0 * width + x1) * bpp],
                                  &px[(y1 * width + x0) * bpp], &px[(y1 * width + x1) * bpp]};
      // The sum of four alphas, where 1020 means that all are opaque; RGB input takes that value
      // and so the plain average.
      const std::uint32_t a = bpp == 4 ? std::uint32_t{q[0][3]} + q[1][3] + q[2][3] + q[3][3] : 1020;
      std::int32_t gc[3];
      for (int c = 0; c < 3; ++c) {
        std::uint32_t s;
        // When all four pixels are transparent the plain sum is used too, which also keeps a zero
        // out of the division below.
        if (a == 0 || a == 1020) {
          s = std::uint32_t{g.to_linear[q[0][c]]} + g.to_linear[q[1][c]] + g.to_linear[q[2][c]] +
              g.to_linear[q[3][c]];
        } else {
          // Four times the alpha-weighted mean, on the plain sum's scale.
          std::uint32_t w = 0;
          for (int k = 0; k < 4; ++k) w += std::uint32_t{q[k][3]} * g.to_linear[q[k][c]];
          // Computes 4 * w / a in integers. The product stays at or below 4095 * 2^19, which fits
          // 32 bits. One opaque pixel of linear 4095 gives a = 255, a factor of 2056 and s =
          // 16379, just under the plain sum's 16380.
          s = (w * (524288 / a)) >> 17;
        }
        // Table steps of 128 become 512 on the scale of four summed samples. s is at most 16380,
        // so i is at most 31 and i + 1 stays inside the 33 entries.
        const std::uint32_t i = s >> 9, f = s & 511;
        // The weights add up to 512 but the shift is only 7, so the result is four times the 8-bit
        // value, 0 to 1020.
        gc[c] = static_cast<std::int32_t>((f * g.to_gamma[i + 1] + (512 - f) * g.to_gamma[i] + 64) >> 7);
      }
      // The constant is 128.5 * 2^18: the chroma midpoint plus one half for rounding. The three
      // weights sum to zero, so grey gives exactly 128.
      out.u[cy * cw + cx] = clamp_chroma(-9719 * gc[0] - 19081 * gc[1] + 28800 * gc[2] + 33685504);
      out.v[cy * cw + cx] = clamp_chroma(28800 * gc[0] - 24116 * gc[1] - 4684 * gc[2] + 33685504);
    }
    if (auto ok = counter.add(cw); !ok) return std::unexpected(std::move(ok.error()));
  }
  return out;
}

bool smoothen_transparent_luma(Bytes& y, std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t x0,
                               std::uint32_t y0, std::uint32_t bw, std::uint32_t bh, std::uint64_t& visited) {
  std::uint32_t count = 0, sum = 0;
  for (std::uint32_t r = y0; r < y0 + bh; ++r)
    for (std::uint32_t c = x0; c < x0 + bw; ++c) {
      const std::size_t at = std::size_t{r} * width + c;
      if (rgba[4 * at + 3] != 0) {
        ++count;
        sum += y[at];
      }
    }
  visited += std::uint64_t{bw} * bh;
  // A block that is wholly visible or wholly transparent is left as it is. Otherwise the mean is
  // truncated: visible lumas 10, 11 and 14 give 11.
  if (count > 0 && count < bw * bh) {
    const auto mean = static_cast<std::uint8_t>(sum / count);
    for (std::uint32_t r = y0; r < y0 + bh; ++r)
      for (std::uint32_t c = x0; c < x0 + bw; ++c) {
        const std::size_t at = std::size_t{r} * width + c;
        if (rgba[4 * at + 3] == 0) y[at] = mean;
      }
    // The second pass counts as well, so a mixed 8x8 block adds 128 visits in total.
    visited += std::uint64_t{bw} * bh;
  }
  return count == 0;
}

CodecResult<void> clean_transparent_areas(YuvPlanes& planes, std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, const WorkToken* token) {
  const std::size_t cw = width - width / 2;
  std::uint64_t visited = 0, checked = 0;
  // One work check for every 1024 pixels visited.
  auto smoothen = [&](std::uint32_t x, std::uint32_t y, std::uint32_t bw, std::uint32_t bh) -> CodecResult<bool> {
    const bool transparent = smoothen_transparent_luma(planes.y, rgba, width, x, y, bw, bh, visited);
    if (token != nullptr)
      for (; checked + 1024 <= visited; checked += 1024)
        if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
    return transparent;
  };
  std::uint32_t y = 0;
  for (; y + 8 <= height; y += 8) {
    // Each block row starts a new run, so fill values do not carry over from the row above.
    bool reset = true;
    std::uint8_t fy = 0, fu = 0, fv = 0;
    std::uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
      auto transparent = smoothen(x, y, 8, 8);
      if (!transparent) return std::unexpected(std::move(transparent.error()));
      // The first test above was for a failed work check; this one reads the block's result. A
      // block with any visible pixel ends the run.
      if (!*transparent) {
        reset = true;
        continue;
      }
      if (reset) {
        // The run's fill is the top-left luma sample of its first block and the matching chroma
        // samples, and that first block is flattened to them as well.
        fy = planes.y[std::size_t{y} * width + x];
        fu = planes.u[std::size_t{y / 2} * cw + x / 2];
        fv = planes.v[std::size_t{y / 2} * cw + x / 2];
        reset = false;
      }
      for (std::uint32_t r = 0; r < 8; ++r)
        std::fill_n(planes.y.begin() + static_cast<std::ptrdiff_t>(std::size_t{y + r} * width + x), 8, fy);
      // An 8x8 luma block covers 4x4 chroma samples; x and y are multiples of 8, so the halved
      // positions are exact.
      for (std::uint32_t r = 0; r < 4; ++r) {
        const auto at = static_cast<std::ptrdiff_t>(std::size_t{y / 2 + r} * cw + x / 2);
        std::fill_n(planes.u.begin() + at, 4, fu);
        std::fill_n(planes.v.begin() + at, 4, fv);
      }
    }
    // The partial blocks at the right and bottom edges only have mixed luma smoothed; they are not
    // flattened even when fully transparent, and their chroma is kept.
    if (x < width)
      if (auto ok = smoothen(x, y, width - x, 8); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (y < height) {
    std::uint32_t x = 0;
    for (; x + 8 <= width; x += 8)
      if (auto ok = smoothen(x, y, 8, height - y); !ok) return std::unexpected(std::move(ok.error()));
    if (x < width)
      if (auto ok = smoothen(x, y, width - x, height - y); !ok) return std::unexpected(std::move(ok.error()));
  }
  return {};
}

}  // namespace kestrine::codecs::webp::encoder
