#include "kestrine/codecs/jpeg/encode/planes.h"

#include <algorithm>

#include "common/alloc.h"
#include "common/parallel.h"
#include "kestrine/codecs/jpeg/encode/fdct.h"
#include "kestrine/codecs/jpeg/kernels.h"

namespace kestrine::codecs::jpeg {

using kernels::YccPlanes;

namespace {

CodecResult<Bytes> zeroed(std::size_t w, std::size_t h) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(w, h, &n)) return std::unexpected(CodecError::dimensions(encode::NO_MEMORY));
  auto p = common::try_zeroed<std::uint8_t>(n);
  if (!p) return std::unexpected(CodecError::dimensions(encode::NO_MEMORY));
  return std::move(*p);
}

CodecResult<YccPlanes> zeroed_planes(std::size_t w, std::size_t h, std::size_t cw, std::size_t ch) {
  YccPlanes p;
  auto y = zeroed(w, h);
  if (!y) return std::unexpected(y.error());
  auto cb = zeroed(cw, ch);
  if (!cb) return std::unexpected(cb.error());
  auto cr = zeroed(cw, ch);
  if (!cr) return std::unexpected(cr.error());
  return YccPlanes{std::move(*y), std::move(*cb), std::move(*cr)};
}

void convert(std::span<const std::uint8_t> rgb, YccPlanes& p, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const auto c = kernels::rgb_to_ycc(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    p.y[i] = c.y;
    p.cb[i] = c.cb;
    p.cr[i] = c.cr;
  }
}

}  // namespace

namespace kernels {

CodecResult<YccPlanes> rgb_to_ycbcr_batch(std::span<const std::uint8_t> rgb, std::size_t width,
                                          std::size_t height) {
  auto p = zeroed_planes(width, height, width, height);
  if (!p) return p;
  const std::size_t n = std::min(rgb.size() / 3, p->y.size());
  // Pixels are independent: chunks convert side by side on the pool.
  constexpr std::size_t CHUNK = 1 << 16;
  common::parallel::for_each_band((n + CHUNK - 1) / CHUNK, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      const std::size_t from = c * CHUNK, to = std::min(n, from + CHUNK);
      const std::size_t done = rgb_to_ycc_lanes(rgb.data() + 3 * from, p->y.data() + from, p->cb.data() + from,
                                                p->cr.data() + from, to - from);
      convert(rgb, *p, from + done, to);
    }
  });
  return p;
}

void downsample_420_rows(std::span<const std::uint8_t> upper, std::span<const std::uint8_t> lower,
                         std::size_t out_width, std::span<std::uint8_t> out, std::size_t offset) {
  const std::size_t w = upper.size();
  const std::size_t n = (out_width + 7) / 8 * 8;
  if (w == 0 || lower.size() < w || offset > out.size() || out.size() - offset < n) return;
  // Groups whose 16 source columns lie inside the rows go through lanes.
  const std::size_t inside = std::min(w / 16, n / 8);
  average_420_lanes(upper.data(), lower.data(), out.data() + offset, inside);
  for (std::size_t j = 8 * inside; j < n; ++j) {
    const std::size_t a = std::min(2 * j, w - 1), b = std::min(2 * j + 1, w - 1);
    out[offset + j] = average_420(upper[a] + upper[b] + lower[a] + lower[b], j);
  }
}

void downsample_2x1_row(const std::uint8_t* row, std::size_t w, std::uint8_t* out, std::size_t out_w) {
  // Pairs inside the row need no clamping; whole groups of 8 take lanes.
  const std::size_t inner = std::min(out_w, w / 2);
  const std::size_t groups = inner / 8;
  average_2x1_lanes(row, out, groups);
  for (std::size_t x = 8 * groups; x < inner; ++x)
    out[x] = static_cast<std::uint8_t>((row[2 * x] + row[2 * x + 1] + (x & 1)) >> 1);
  for (std::size_t x = inner; x < out_w; ++x) {
    const std::size_t c0 = std::min(2 * x, w - 1), c1 = std::min(c0 + 1, w - 1);
    out[x] = static_cast<std::uint8_t>((row[c0] + row[c1] + (x & 1)) >> 1);
  }
}

std::array<std::uint8_t, 48> rgb_to_ycbcr_420_packet(std::span<const std::uint8_t, 48> upper,
                                                     std::span<const std::uint8_t, 48> lower) {
  std::array<std::uint8_t, 48> out;
  rgb_to_ycbcr_420_packet_lanes(upper.data(), lower.data(), out.data());
  return out;
}

std::array<std::uint8_t, 48> rgb_to_ycbcr_420_packet_scalar(std::span<const std::uint8_t, 48> upper,
                                                            std::span<const std::uint8_t, 48> lower) {
  std::array<std::uint8_t, 48> out{};
  std::uint8_t cb[2][16], cr[2][16];
  const std::span<const std::uint8_t, 48> rows[2] = {upper, lower};
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t x = 0; x < 16; ++x) {
      const auto c = rgb_to_ycc(rows[r][3 * x], rows[r][3 * x + 1], rows[r][3 * x + 2]);
      out[16 * r + x] = c.y;
      cb[r][x] = c.cb;
      cr[r][x] = c.cr;
    }
  for (std::size_t j = 0; j < 8; ++j) {
    out[32 + j] = average_420(cb[0][2 * j] + cb[0][2 * j + 1] + cb[1][2 * j] + cb[1][2 * j + 1], j);
    out[40 + j] = average_420(cr[0][2 * j] + cr[0][2 * j + 1] + cr[1][2 * j] + cr[1][2 * j + 1], j);
  }
  return out;
}

}  // namespace kernels

namespace encode {

CodecResult<YccPlanes> rgb_to_ycbcr(std::span<const std::uint8_t> rgb, std::size_t w, std::size_t h,
                                    const WorkToken* token) {
  if (!token) return kernels::rgb_to_ycbcr_batch(rgb, w, h);
  auto p = zeroed_planes(w, h, w, h);
  if (!p) return p;
  const std::size_t n = std::min(rgb.size() / 3, p->y.size());
  std::size_t since_check = 0;
  for (std::size_t y = 0; y < h; ++y) {
    if (auto c = check_cancelled(token); !c) return std::unexpected(c.error());
    const std::size_t from = std::min(y * w, n), to = std::min((y + 1) * w, n);
    for (std::size_t i = from; i < to; ++i) {
      convert(rgb, *p, i, i + 1);
      if (++since_check == 1024) {
        since_check = 0;
        if (auto c = check_cancelled(token); !c) return std::unexpected(c.error());
      }
    }
  }
  return p;
}

CodecResult<YccPlanes> rgb_to_ycbcr_420_batch(std::span<const std::uint8_t> rgb, std::size_t w, std::size_t h) {
  const std::size_t cw = 8 * ((w + 15) / 16), ch = (h + 1) / 2;
  auto p = zeroed_planes(w, h, cw, ch);
  if (!p) return p;
  // Two full-resolution chroma rows per channel at a time, never whole planes.
  Bytes rows[2][2];
  for (auto& pair : rows)
    for (auto& r : pair) r.assign(w, 0);
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t parity = y & 1;
    const std::uint8_t* src = rgb.data() + 3 * y * w;
    std::uint8_t* luma = p->y.data() + y * w;
    for (std::size_t x = kernels::rgb_to_ycc_lanes(src, luma, rows[0][parity].data(), rows[1][parity].data(), w);
         x < w; ++x) {
      const auto c = kernels::rgb_to_ycc(src[3 * x], src[3 * x + 1], src[3 * x + 2]);
      luma[x] = c.y;
      rows[0][parity][x] = c.cb;
      rows[1][parity][x] = c.cr;
    }
    const bool last_odd = y + 1 == h && parity == 0;
    if (parity == 1 || last_odd) {
      const std::size_t lower = last_odd ? 0 : 1;
      kernels::downsample_420_rows(rows[0][0], rows[0][lower], cw, p->cb, (y / 2) * cw);
      kernels::downsample_420_rows(rows[1][0], rows[1][lower], cw, p->cr, (y / 2) * cw);
    }
  }
  return p;
}

CodecResult<Bytes> downsample(std::span<const std::uint8_t> in, std::size_t w, std::size_t h, std::size_t out_w,
                              std::size_t out_h, std::size_t hf, std::size_t vf, const WorkToken* token) {
  auto out = zeroed(out_w, out_h);
  if (!out || w == 0 || h == 0 || out_w == 0 || out_h == 0) return out;
  if (!token && hf == 2 && vf == 1) {
    common::parallel::for_each_band(out_h, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t y = first; y < last; ++y)
        kernels::downsample_2x1_row(in.data() + std::min(y, h - 1) * w, w, out->data() + y * out_w, out_w);
    });
    return out;
  }
  std::size_t since_check = 0;
  for (std::size_t y = 0; y < out_h; ++y) {
    if (auto c = check_cancelled(token); !c) return std::unexpected(c.error());
    const std::size_t r0 = std::min(vf * y, h - 1), r1 = vf == 2 ? std::min(r0 + 1, h - 1) : r0;
    for (std::size_t x = 0; x < out_w; ++x) {
      const std::size_t c0 = std::min(hf * x, w - 1), c1 = hf == 2 ? std::min(c0 + 1, w - 1) : c0;
      std::uint32_t sum = in[r0 * w + c0];
      if (hf == 2) sum += in[r0 * w + c1];
      if (vf == 2) sum += in[r1 * w + c0] + (hf == 2 ? in[r1 * w + c1] : 0);
      const std::uint32_t bias = hf == 2 ? (vf == 2 ? 1 : 0) + (x & 1) : 0;
      (*out)[y * out_w + x] = static_cast<std::uint8_t>((sum + bias) / (hf * vf));
      if (token && ++since_check == 1024) {
        since_check = 0;
        if (auto c = check_cancelled(token); !c) return std::unexpected(c.error());
      }
    }
  }
  return out;
}

CodecResult<Bytes> expand_l1(std::span<const std::uint8_t> packed, std::size_t w, std::size_t h) {
  auto out = zeroed(w, h);
  if (!out) return out;
  const std::size_t stride = (w + 7) / 8;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      (*out)[y * w + x] = (packed[y * stride + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
  return out;
}

CodecResult<std::array<Bytes, 4>> cmyk_planes(std::span<const std::uint8_t> pixels, std::size_t w, std::size_t h) {
  std::array<Bytes, 4> planes;
  for (auto& p : planes) {
    auto z = zeroed(w, h);
    if (!z) return std::unexpected(z.error());
    p = std::move(*z);
  }
  const std::size_t n = planes[0].size();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < 4; ++c) planes[c][i] = static_cast<std::uint8_t>(255 - pixels[4 * i + c]);
  return planes;
}

}  // namespace encode

}  // namespace kestrine::codecs::jpeg
