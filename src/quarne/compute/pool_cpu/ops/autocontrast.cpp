#include "quarne/compute/pool_cpu/ops/autocontrast.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/ops/effects.h"
#include "quarne/image/materialize.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_cpu::ops::imageops {

namespace {

Result<void> refuse_alpha_modes(const ModeArg& mode) {
  if (mode_in(mode, {"LA", "RGBA"}))
    return fail(ZudError::os(common::format("not supported for mode {}", *mode)));
  return {};
}

// Cut count of the stretch: truncated toward zero, negative or NaN → 0,
// beyond the range → the largest value.
std::uint64_t cut_count(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

// 16-bit and float storage in the 8-bit layout with the same bands.
Result<DynamicImage> eight_bit_layout(const DynamicImage& image) {
  auto wrap = [](auto r) -> Result<DynamicImage> {
    if (!r) return fail(r.error());
    return DynamicImage(std::move(*r));
  };
  switch (image.variant()) {
    case DynamicVariant::ImageLuma16: return wrap(image.to_luma8());
    case DynamicVariant::ImageLumaA16: return wrap(image.to_luma_alpha8());
    case DynamicVariant::ImageRgb16:
    case DynamicVariant::ImageRgb32F: return wrap(image.to_rgb8());
    case DynamicVariant::ImageRgba16:
    case DynamicVariant::ImageRgba32F: return wrap(image.to_rgba8());
    default: return image.clone();
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> autocontrast_lut(const DynamicImage& source,
                                                   const quarne::SharedImage& mask, double cutoff) {
  const auto [w, h] = source.dimensions();
  if (w == 0 || h == 0)
    return fail(ZudError::dimension(common::format("image dimensions cannot be zero: {}×{}", w, h)));
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (pixels > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(pixels)));
  auto converted = eight_bit_layout(source);
  if (!converted) return fail(converted.error());
  const DynamicImage& image = *converted;
  const unsigned c = byte_channels(image.variant());
  const auto s = image.as_bytes();
  if (s.size() < pixels * c) return fail(ZudError::internal("autocontrast buffer shape mismatch"));

  std::optional<raster::Luma8Buffer> m;
  if (mask) {
    auto px = quarne::materialize_for_ops(*mask);
    if (!px) return fail(px.error());
    auto luma = px->to_luma8();
    if (!luma) return fail(luma.error());
    if (luma->width() < w || luma->height() < h) return fail(ZudError::value("images do not match"));
    m = std::move(*luma);
  }

  std::vector<std::array<std::uint64_t, 256>> hist(c);
  for (auto& b : hist) b.fill(0);
  std::uint64_t n = 0;
  if (!m) {
    if (c == 1 || c == 3) {
      const auto e = equalize_histogram(s.first(pixels * c), c);
      for (unsigned b = 0; b < c; ++b)
        for (unsigned v = 0; v < 256; ++v) hist[b][v] = e[b][v];
    } else {
      for (std::uint64_t i = 0; i < pixels * c; i += c)
        for (unsigned b = 0; b < c; ++b) ++hist[b][s[i + b]];
    }
    n = pixels;
  } else {
    const auto ms = m->samples();
    const std::size_t mw = m->width();
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        if (ms[y * mw + x] == 0) continue;
        const std::size_t i = (std::size_t{y} * w + x) * c;
        for (unsigned b = 0; b < c; ++b) ++hist[b][s[i + b]];
        ++n;
      }
  }

  std::vector<std::uint8_t> table(256u * c);
  for (unsigned b = 0; b < c; ++b)
    for (unsigned v = 0; v < 256; ++v) table[256 * b + v] = static_cast<std::uint8_t>(v);
  if (n == 0) return table;
  const double nd = static_cast<double>(n);
  const std::uint64_t lo_cut = cut_count(nd * cutoff / 100.0);
  const std::uint64_t hi_cut = cut_count((100.0 - cutoff) * nd / 100.0);
  const std::uint64_t hi_rank = std::min(n - 1, hi_cut);
  for (unsigned b = 0; b < c; ++b) {
    unsigned lo = 0, hi = 255;
    bool lo_found = false;
    std::uint64_t sum = 0;
    for (unsigned i = 0; i < 256; ++i) {
      sum += hist[b][i];
      if (!lo_found && sum > lo_cut) lo = i, lo_found = true;
      if (sum > hi_rank) {
        hi = i;
        break;
      }
    }
    if (lo >= hi) continue;
    const double sc = 255.0 / static_cast<double>(hi - lo);
    const double off = lo * sc;
    for (unsigned v = 0; v < 256; ++v) {
      const double x = v * sc - off;
      table[256 * b + v] = x < 0 ? 0 : x > 255 ? 255 : static_cast<std::uint8_t>(x);
    }
  }
  return table;
}

void apply_autocontrast_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                            unsigned c, std::span<const std::uint8_t> table) {
  const std::size_t n = std::min(src.size(), dst.size());
  if (c == 1) {
    for (std::size_t k = 0; k < n; ++k) dst[k] = table[src[k]];
    return;
  }
  for (std::size_t k = 0; k < n; ++k) dst[k] = table[256 * (k % c) + src[k]];
}

EntryResult autocontrast(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  if (auto m = refuse_alpha_modes(mode); !m) return fail(m.error());
  auto r = expect_op<op::Autocontrast>(op);
  if (!r) return fail(r.error());
  const auto [w, h] = image.dimensions();
  if (w == 0 || h == 0) return image.clone();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (pixels > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(pixels)));
  auto table = autocontrast_lut(image, (*r)->mask, (*r)->cutoff);
  if (!table) return fail(table.error());
  auto working = eight_bit_layout(image);
  if (!working) return working;
  // Whole-table mapping of the 8-bit samples, rows on the pool for large images.
  auto out = effects::op_eval(*working, *table);
  if (!out) return out;
  return image::preserve_mode(working->variant(), std::move(*out));
}

Histograms equalize_histogram(std::span<const std::uint8_t> bytes, unsigned step) {
  Histograms hist{};
  if (step == 1) {
    for (std::uint8_t b : bytes) ++hist[0][b];
  } else {
    for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
      ++hist[0][bytes[i]];
      ++hist[1][bytes[i + 1]];
      ++hist[2][bytes[i + 2]];
    }
  }
  return hist;
}

std::optional<std::vector<std::uint8_t>> equalize_lut(const DynamicImage& image, unsigned step,
                                                      const DynamicImage* mask) {
  if (step != 1 && step != 3) return std::nullopt;
  const auto [w, h] = image.dimensions();
  const auto s = image.as_bytes();
  std::size_t n = 0;
  if (__builtin_mul_overflow(std::size_t{w} * h, std::size_t{step}, &n) || n != s.size())
    return std::nullopt;
  Histograms hist{};
  if (mask) {
    if (mask->variant() != DynamicVariant::ImageLuma8 || mask->width() != w || mask->height() != h)
      return std::nullopt;
    const auto ms = mask->as_bytes();
    const std::size_t count = std::min(ms.size(), std::size_t{w} * h);
    for (std::size_t i = 0; i < count; ++i) {
      if (ms[i] == 0) continue;
      for (unsigned b = 0; b < step; ++b) ++hist[b][s[i * step + b]];
    }
  } else {
    hist = equalize_histogram(s, step);
  }
  std::vector<std::uint8_t> table(256u * step);
  for (unsigned b = 0; b < step; ++b)
    for (unsigned v = 0; v < 256; ++v) table[256 * b + v] = static_cast<std::uint8_t>(v);
  for (unsigned b = 0; b < step; ++b) {
    const auto& cnt = hist[b];
    std::uint32_t total = 0, last = 0, distinct = 0;
    for (unsigned v = 0; v < 256; ++v) {
      total += cnt[v];
      if (cnt[v] != 0) last = cnt[v], ++distinct;
    }
    if (distinct <= 1 || total - last < 255) continue;
    const std::uint32_t stepsize = (total - last) / 255;
    std::uint32_t acc = (total - last) / 510;
    for (unsigned v = 0; v < 256; ++v) {
      table[256 * b + v] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, acc / stepsize));
      acc += cnt[v];
    }
  }
  return table;
}

EntryResult op_equalize_with_mask(const DynamicImage& image, const quarne::SharedImage& mask) {
  std::shared_ptr<const DynamicImage> mask_px;
  if (mask) {
    auto px = mask->materialized_shared();
    if (!px) return fail(px.error());
    mask_px = std::move(*px);
  }
  const DynamicVariant v = image.variant();
  std::optional<DynamicImage> converted;
  unsigned step = 3;
  if (v == DynamicVariant::ImageLuma8) step = 1;
  if (v != DynamicVariant::ImageLuma8 && v != DynamicVariant::ImageRgb8) {
    auto rgb = image.to_rgb8();
    if (!rgb) return fail(rgb.error());
    converted.emplace(std::move(*rgb));
  }
  const DynamicImage& working = converted ? *converted : image;
  auto table = equalize_lut(working, step, mask_px.get());
  if (!table) return fail(ZudError::value("images do not match"));
  bool identity = true;
  for (std::size_t i = 0; i < table->size() && identity; ++i) identity = (*table)[i] == (i & 255);
  auto out = identity ? working.clone() : effects::op_eval(working, *table);
  if (!out) return out;
  return image::preserve_mode(v, std::move(*out));
}

EntryResult equalize(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  if (auto m = refuse_alpha_modes(mode); !m) return fail(m.error());
  if (const auto* e = op.get_if<op::EqualizeMasked>()) return op_equalize_with_mask(image, e->mask);
  if (auto r = expect_op<op::Equalize>(op); !r) return fail(r.error());
  return op_equalize_with_mask(image, nullptr);
}

}  // namespace quarne::compute::pool_cpu::ops::imageops
