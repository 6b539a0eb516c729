#include "quarne/compute/pool_cpu/ops/alpha_composite.h"

#include <algorithm>
#include <cstring>

#include "quarne/image/image.h"

namespace quarne::compute::pool_cpu::ops::effects {

namespace {

inline std::uint32_t mix_channel(std::uint32_t coef1, std::uint32_t coef2, std::uint32_t s,
                                 std::uint32_t d) {
  const std::uint32_t t = coef1 * s + coef2 * d;
  return (t + ((t + 16384) >> 8) + 16384) >> 15;
}

template <unsigned C>
void composite_pixels(const std::uint8_t* d, const std::uint8_t* s, std::uint8_t* out,
                      std::size_t n) {
  constexpr unsigned A = C - 1;
  for (std::size_t i = 0; i < n; ++i, d += C, s += C, out += C) {
    const std::uint32_t sa = s[A];
    if (sa == 0) {
      if (out != d) std::memcpy(out, d, C);
      continue;
    }
    if (sa == 255) {
      // coef2 is 0 and every channel rounds back to the source byte.
      std::memcpy(out, s, A);
      out[A] = 255;
      continue;
    }
    const std::uint32_t da = d[A];
    const std::uint32_t outa255 = sa * 255 + (255 - sa) * da;
    const std::uint32_t coef1 = sa * 8323200u / outa255;
    const std::uint32_t coef2 = 32640u - coef1;
    for (unsigned k = 0; k < A; ++k)
      out[k] = static_cast<std::uint8_t>(mix_channel(coef1, coef2, s[k], d[k]));
    out[A] = static_cast<std::uint8_t>((outa255 + ((outa255 + 128) >> 8) + 128) >> 8);
  }
}

}  // namespace

void alpha_composite_pixels(const std::uint8_t* d, const std::uint8_t* s, std::uint8_t* out,
                            std::size_t n, unsigned c) {
  if (c == 2) composite_pixels<2>(d, s, out, n);
  else composite_pixels<4>(d, s, out, n);
}

EntryResult alpha_composite(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  auto rec = expect_op<op::AlphaComposite>(op);
  if (!rec) return fail(rec.error());
  if (!(*rec)->source) return fail(ZudError::value("images do not match"));
  auto src = (*rec)->source->materialized_shared();
  if (!src) return fail(src.error());
  const DynamicImage& s = **src;

  const bool grey = image.variant() == DynamicVariant::ImageLumaA8;
  const unsigned c = grey ? 2 : 4;
  const auto want = grey ? DynamicVariant::ImageLumaA8 : DynamicVariant::ImageRgba8;
  if (s.variant() != want) return fail(ZudError::value("images do not match"));

  // The destination is read in place when it already has the layout; any
  // other storage is widened first and composited in its own copy.
  std::optional<DynamicImage> widened;
  if (image.variant() != want) {
    auto rgba = image.to_rgba8();
    if (!rgba) return fail(rgba.error());
    widened.emplace(std::move(*rgba));
  }
  const DynamicImage& d = widened ? *widened : image;
  const auto [w, h] = d.dimensions();
  // Only the common top-left region is composited; rows of the destination
  // outside it stay as they are.
  const std::uint32_t n = std::min(w, s.width());
  const std::uint32_t r = std::min(h, s.height());
  const std::size_t drow = std::size_t{w} * c, srow = std::size_t{s.width()} * c;
  const std::size_t total = drow * h;
  const std::uint8_t* dp = d.as_bytes().data();
  const std::uint8_t* sp = s.as_bytes().data();

  if (widened) {
    if (n == 0 || r == 0 || total == 0) return std::move(*widened);
    std::uint8_t* out = widened->as_bytes_mut()->data();
    for_rows(n, r, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::uint32_t y = y0; y < y1; ++y)
        alpha_composite_pixels(out + y * drow, sp + y * srow, out + y * drow, n, c);
    });
    return std::move(*widened);
  }
  auto out = raster::uninit_bytes(total);
  if (!out) return fail(out.error());
  std::uint8_t* op_ = out->data();
  for_rows(w, h, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::size_t o = y * drow;
      if (y < r) {
        alpha_composite_pixels(dp + o, sp + y * srow, op_ + o, n, c);
        std::memcpy(op_ + o + n * c, dp + o + n * c, drow - n * c);
      } else {
        std::memcpy(op_ + o, dp + o, drow);
      }
    }
  });
  return wrap_bytes(w, h, std::move(*out), c, true);
}

}  // namespace quarne::compute::pool_cpu::ops::effects
