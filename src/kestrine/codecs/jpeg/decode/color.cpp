#include "kestrine/codecs/jpeg/decode/color.h"

#include <algorithm>
#include <cstring>

namespace kestrine::codecs::jpeg {

namespace {

// Horizontal triangle filter over one row of w values (w >= 1); the
// biases round the even and odd outputs, `shift` scales back.
template <class S>
inline void triangle_row(const S* s, std::uint32_t w, int bias_even, int bias_odd, int shift,
                         std::uint8_t* out) {
  if (w == 1) {
    out[0] = static_cast<std::uint8_t>((4 * s[0] + bias_even) >> shift);
    out[1] = static_cast<std::uint8_t>((4 * s[0] + bias_odd) >> shift);
    return;
  }
  out[0] = static_cast<std::uint8_t>((4 * s[0] + bias_even) >> shift);
  out[1] = static_cast<std::uint8_t>((3 * s[0] + s[1] + bias_odd) >> shift);
  for (std::uint32_t i = 1; i + 1 < w; ++i) {
    out[2 * i] = static_cast<std::uint8_t>((3 * s[i] + s[i - 1] + bias_even) >> shift);
    out[2 * i + 1] = static_cast<std::uint8_t>((3 * s[i] + s[i + 1] + bias_odd) >> shift);
  }
  out[2 * w - 2] = static_cast<std::uint8_t>((3 * s[w - 1] + s[w - 2] + bias_even) >> shift);
  out[2 * w - 1] = static_cast<std::uint8_t>((4 * s[w - 1] + bias_odd) >> shift);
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
  if (fh == 2 && fv == 2) sums_.resize(w);
}

void Upsampler::row(std::uint32_t y, std::uint8_t* out) {
  if (fh_ == 1 && fv_ == 1) {
    std::memcpy(out, src_.data + y * src_.stride, w_);
  } else if (fh_ == 2 && fv_ == 1) {
    triangle_row(src_.data + y * src_.stride, w_, 1, 2, 2, out);
  } else if (fh_ == 2 && fv_ == 2) {
    // The far row is the neighbour away from this output row, the row
    // itself at the top and bottom edges.
    const std::uint32_t r = y / 2;
    const std::uint32_t far = (y & 1) ? std::min(r + 1, h_ - 1) : (r == 0 ? 0 : r - 1);
    const std::uint8_t* near_row = src_.data + r * src_.stride;
    const std::uint8_t* far_row = src_.data + far * src_.stride;
    std::int32_t* c = sums_.data();
    for (std::uint32_t i = 0; i < w_; ++i) c[i] = 3 * near_row[i] + far_row[i];
    triangle_row(c, w_, 8, 7, 4, out);
  } else {
    const std::uint8_t* row = src_.data + (y / fv_) * src_.stride;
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
  const std::uint8_t* yp = luma.data();
  const std::uint8_t* bp = cb.data();
  const std::uint8_t* rp = cr.data();
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < n; ++i) {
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
