#include "kestrine/codecs/jpeg/decode/color.h"

#include <algorithm>
#include <cstring>

#include "kestrine/codecs/jpeg/kernels.h"

namespace kestrine::codecs::jpeg {

namespace {

// Horizontal triangle filter over one row of w sums (w >= 1); the biases
// round the even and odd outputs, `shift` scales back.
inline void triangle_row(const std::uint16_t* s, std::uint32_t w, std::uint16_t bias_even,
                         std::uint16_t bias_odd, int shift, std::uint8_t* out) {
  auto even = [&](std::uint32_t i, std::uint32_t far) {
    out[2 * i] = static_cast<std::uint8_t>((3 * s[i] + s[far] + bias_even) >> shift);
  };
  auto odd = [&](std::uint32_t i, std::uint32_t far) {
    out[2 * i + 1] = static_cast<std::uint8_t>((3 * s[i] + s[far] + bias_odd) >> shift);
  };
  even(0, 0);
  odd(w - 1, w - 1);
  if (w == 1) return;
  odd(0, 1);
  even(w - 1, w - 2);
  for (std::size_t i = kernels::triangle_lanes(s, w, bias_even, bias_odd, shift, out); i + 1 < w; ++i) {
    even(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i - 1));
    odd(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1));
  }
}

}  // namespace

Bytes crop_component(std::span<const std::uint8_t> plane, std::size_t stride, std::uint32_t width,
                     std::uint32_t height) {
  Bytes out(std::size_t{width} * height);
  for (std::uint32_t r = 0; r < height; ++r)
    std::memcpy(out.data() + std::size_t{r} * width, plane.data() + r * stride, width);
  return out;
}

Upsampler::Upsampler(PlaneView src, std::uint32_t w, std::uint32_t h, std::uint32_t fh,
                     std::uint32_t fv)
    : src_(src), w_(w), h_(h), fh_(fh), fv_(fv) {
  if (fh == 2 && (fv == 1 || fv == 2)) sums_.resize(w);
}

void Upsampler::row(std::uint32_t y, std::uint8_t* out) {
  if (fh_ == 1 && fv_ == 1) {
    std::memcpy(out, src_.row(y), w_);
  } else if (fh_ == 2 && fv_ == 1) {
    const std::uint8_t* s = src_.row(y);
    std::copy(s, s + w_, sums_.begin());
    triangle_row(sums_.data(), w_, 1, 2, 2, out);
  } else if (fh_ == 2 && fv_ == 2) {
    // The far row is the neighbour away from this output row, the row
    // itself at the top and bottom edges.
    const std::uint32_t r = y / 2;
    const std::uint32_t far = (y & 1) ? std::min(r + 1, h_ - 1) : (r == 0 ? 0 : r - 1);
    const std::uint8_t* near_row = src_.row(r);
    const std::uint8_t* far_row = src_.row(far);
    std::uint16_t* c = sums_.data();
    for (std::size_t i = kernels::column_sums_lanes(near_row, far_row, c, w_); i < w_; ++i)
      c[i] = static_cast<std::uint16_t>(3 * near_row[i] + far_row[i]);
    triangle_row(c, w_, 8, 7, 4, out);
  } else {
    const std::uint8_t* row = src_.row(y / fv_);
    for (std::uint32_t x = 0; x < w_ * fh_; ++x) out[x] = row[x / fh_];
  }
}

Bytes smooth_upsample(std::span<const std::uint8_t> plane, std::uint32_t w, std::uint32_t h,
                      std::uint32_t fh, std::uint32_t fv) {
  const std::size_t ow = std::size_t{w} * fh;
  Bytes out(ow * h * fv);
  Upsampler up({plane.data(), w}, w, h, fh, fv);
  for (std::uint32_t y = 0; y < h * fv; ++y)
    up.row(y, out.data() + y * ow);
  return out;
}

void ycc_to_rgb_batch(std::span<const std::uint8_t> luma, std::span<const std::uint8_t> cb,
                      std::span<const std::uint8_t> cr, std::span<std::uint8_t> out) {
  const std::size_t n = std::min({luma.size(), cb.size(), cr.size(), out.size() / 3});
  const std::size_t done = kernels::ycc_to_rgb_lanes(luma.data(), cb.data(), cr.data(), out.data(), n);
  const std::uint8_t* yp = luma.data();
  const std::uint8_t* bp = cb.data();
  const std::uint8_t* rp = cr.data();
  std::uint8_t* o = out.data();
  for (std::size_t i = done; i < n; ++i) {
    const std::int32_t y = yp[i];
    const std::int32_t xb = bp[i] - 128;
    const std::int32_t xr = rp[i] - 128;
    const std::int32_t r = y + ((91881 * xr + 32768) >> 16);
    const std::int32_t g = y + ((-22554 * xb - 46802 * xr + 32768) >> 16);
    const std::int32_t b = y + ((116130 * xb + 32768) >> 16);
    o[3 * i] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
    o[3 * i + 1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
    o[3 * i + 2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
  }
}

}  // namespace kestrine::codecs::jpeg
