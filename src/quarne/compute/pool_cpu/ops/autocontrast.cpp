/*
 * Remaps 8-bit samples through tables of 256 entries per band, which either stretch a band
 * linearly between two cut points or flatten its histogram. Both operations refuse LA and RGBA
 * modes, bring other storage to an 8-bit layout, build the table, look the samples up and restore
 * the mode where needed. Tables start as the identity, so a band that cannot be stretched or
 * equalized passes through unchanged. Pixels are counted by band_counts, with or without a mask; a
 * stretch with neither mask nor cutoff reads the band extremes instead. No state is kept between
 * calls.
 */
#include "quarne/compute/pool_cpu/ops/autocontrast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/ops/effects.h"
#include "quarne/compute/pool_cpu/ops/point_kernels.h"
#include "quarne/image/materialize.h"
#include "quarne/image/row_chunks.h"
#include "quarne/ops/histogram.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_cpu::ops::imageops {

namespace {

// Both entries run this check first, ahead of the operation type and the image size. The optional
// mode is dereferenced only after mode_in has matched it.
Result<void> refuse_alpha_modes(const ModeArg& mode) {
  if (mode_in(mode, {Mode::LA, Mode::RGBA}))
    return fail(ZudError::os(common::format("not supported for mode {}", mode_text(*mode))));
  return {};
}

// Cut count of the stretch: truncated toward zero, negative or NaN → 0,
// beyond the range → the largest value.
std::uint64_t cut_count(double x) {
  // Written as a negated comparison so that NaN, which fails x > 0, also ends here.
  if (!(x > 0)) return 0;
  // The constant is 2^64, the first double too large for the result type; casting it or anything
  // above would be undefined.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

// 16-bit and float storage in the 8-bit layout with the same bands; none
// for storage that already is 8-bit.
Result<std::optional<DynamicImage>> eight_bit_layout(const DynamicImage& image) {
  // Lifts a typed buffer into the optional image and passes a conversion error on unchanged.
  auto wrap = [](auto r) -> Result<std::optional<DynamicImage>> {
    if (!r) return fail(r.error());
    return std::optional<DynamicImage>(DynamicImage(std::move(*r)));
  };
  switch (image.variant()) {
    case DynamicVariant::ImageLuma16: return wrap(image.to_luma8());
    case DynamicVariant::ImageLumaA16: return wrap(image.to_luma_alpha8());
    case DynamicVariant::ImageRgb16:
    case DynamicVariant::ImageRgb32F: return wrap(image.to_rgb8());
    case DynamicVariant::ImageRgba16:
    case DynamicVariant::ImageRgba32F: return wrap(image.to_rgba8());
    // An empty optional tells the caller to go on with the source itself, which saves a copy.
    default: return std::optional<DynamicImage>();
  }
}

constexpr std::uint8_t PICKS[] = {0, 1, 2, 3};

// Per-band counts of whole c-byte pixels, rows on the pool; where `mask`
// (one byte per pixel) is given only pixels whose mask byte is nonzero count.
Result<analysis::Counts> band_counts(std::span<const std::uint8_t> bytes, unsigned c,
                                     std::span<const std::uint8_t> mask = {}) {
  // Whole rows of ROW pixels, then the rest as one short row.
  constexpr std::size_t ROW = 4096;
  // The division drops a trailing partial pixel, so the counts cover whole pixels.
  const std::size_t pixels = bytes.size() / c;
  // 10000 pixels, for example, make 2 full rows of 4096 and a short row of 1808.
  const std::size_t full = pixels / ROW, rest = pixels % ROW;
  analysis::Counts out(256u * c, 0);
  auto add = [&](std::size_t first, std::size_t width, std::size_t rows) -> Result<void> {
    if (rows == 0 || width == 0) return {};
    std::optional<analysis::MaskBytes> m;
    // The mask advances by pixels and the samples by pixels times c, so both spans start at the
    // same pixel.
    if (!mask.empty()) m = analysis::MaskBytes{nullptr, std::nullopt, mask.subspan(first, width * rows)};
    auto part = analysis::count_bands(bytes.subspan(first * c, width * rows * c), c,
                                      std::span(PICKS, c), static_cast<std::uint32_t>(width),
                                      static_cast<std::uint32_t>(rows), m ? &*m : nullptr);
    if (!part) return fail(part.error());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += (*part)[i];
    return {};
  };
  if (auto r = add(0, ROW, full); !r) return fail(r.error());
  // With no remainder the width is 0 and add returns at once.
  if (auto r = add(full * ROW, rest, 1); !r) return fail(r.error());
  return out;
}

// Smallest and largest byte of each band of c-byte pixels, chunks on the pool.
effects::BandRanges band_ranges(std::span<const std::uint8_t> bytes, unsigned c) {
  // Chunk bounds a and b are pixel numbers; multiplying by c keeps each chunk starting at band 0.
  // Minimum and maximum do not depend on order, so the way the pixels are split cannot change the
  // result.
  auto parts = image::map_row_chunks<effects::BandRanges>(
      bytes.size() / c, c,
      [&](std::size_t a, std::size_t b) { return effects::band_ranges(bytes.data() + a * c, (b - a) * c, c); });
  effects::BandRanges r;
  for (const effects::BandRanges& p : parts)
    for (unsigned k = 0; k < c; ++k)
      r.lo[k] = std::min(r.lo[k], p.lo[k]), r.hi[k] = std::max(r.hi[k], p.hi[k]);
  return r;
}

// The stretch of one band from lo to hi into its 256 table entries.
void stretch_band(std::uint8_t* t, unsigned lo, unsigned hi) {
  // A flat band would divide by zero below. Returning leaves the identity entries the caller has
  // already written.
  if (lo >= hi) return;
  // For lo 100 and hi 151 the scale is 5 and the offset 500: value 110 maps to 50, value 90 falls
  // below zero and gives 0, and value 200 reaches 500 and gives 255.
  const double sc = 255.0 / static_cast<double>(hi - lo);
  const double off = lo * sc;
  for (unsigned v = 0; v < 256; ++v) {
    const double x = v * sc - off;
    t[v] = x < 0 ? 0 : x > 255 ? 255 : static_cast<std::uint8_t>(x);
  }
}

}  // namespace

namespace {

// The table of an image already in its 8-bit layout.
Result<std::vector<std::uint8_t>> eight_bit_lut(const DynamicImage& image,
                                                const quarne::SharedImage& mask, double cutoff) {
  const auto [w, h] = image.dimensions();
  if (w == 0 || h == 0)
    return fail(ZudError::dimension(common::format("image dimensions cannot be zero: {}×{}", w, h)));
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (pixels > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(pixels)));
  const unsigned c = byte_channels(image.variant());
  const auto s = image.as_bytes();
  // The spans below are taken with first(pixels * c), which requires at least that many bytes.
  if (s.size() < pixels * c) return fail(ZudError::internal("autocontrast buffer shape mismatch"));

  // The identity comes first because stretch_band may skip a band and an empty mask returns the
  // table as it stands.
  std::vector<std::uint8_t> table(256u * c);
  for (unsigned b = 0; b < c; ++b)
    for (unsigned v = 0; v < 256; ++v) table[256 * b + v] = static_cast<std::uint8_t>(v);
  // Cutoff 0 stretches each band between its extremes, which need no histogram.
  if (!mask && cutoff == 0) {
    const auto r = band_ranges(s.first(pixels * c), c);
    for (unsigned b = 0; b < c; ++b) stretch_band(table.data() + 256 * b, r.lo[b], r.hi[b]);
    return table;
  }

  // The mask as one byte per image pixel; a larger mask is cut to the image.
  std::optional<raster::Luma8Buffer> m;
  // mask_bytes points into either m or cut, so both are declared out here to outlive the counting.
  std::vector<std::uint8_t> cut;
  std::span<const std::uint8_t> mask_bytes;
  if (mask) {
    auto px = quarne::materialize_for_ops(*mask);
    if (!px) return fail(px.error());
    auto luma = px->to_luma8();
    if (!luma) return fail(luma.error());
    if (luma->width() < w || luma->height() < h) return fail(ZudError::value("images do not match"));
    m = std::move(*luma);
    mask_bytes = m->samples();
    // Rows need packing only when the widths differ. Surplus rows of a taller mask lie at the end
    // and are dropped by first(pixels) below.
    if (m->width() != w) {
      cut.resize(pixels);
      for (std::uint32_t y = 0; y < h; ++y)
        std::memcpy(cut.data() + std::size_t{y} * w, mask_bytes.data() + std::size_t{y} * m->width(), w);
      mask_bytes = cut;
    }
    mask_bytes = mask_bytes.first(pixels);
  }
  auto hist = band_counts(s.first(pixels * c), c, mask_bytes);
  if (!hist) return fail(hist.error());
  std::uint64_t n = pixels;
  if (mask) {
    n = 0;
    // A counted pixel adds one to every band, so the sum over band 0 is the number of pixels the
    // mask lets through.
    for (unsigned v = 0; v < 256; ++v) n += (*hist)[v];
  }

  // The mask selected nothing: there are no extremes to stretch between, and the identity is
  // returned.
  if (n == 0) return table;
  const double nd = static_cast<double>(n);
  // With 1000 counted pixels and cutoff 10 the cuts are 100 and 900: lo becomes the first value
  // whose running count exceeds 100, hi the first whose running count exceeds 900.
  const std::uint64_t lo_cut = cut_count(nd * cutoff / 100.0);
  const std::uint64_t hi_cut = cut_count((100.0 - cutoff) * nd / 100.0);
  // At cutoff 0 hi_cut equals n, which the running count can never exceed. Capping at n - 1 makes
  // the scan stop at the largest value present.
  const std::uint64_t hi_rank = std::min(n - 1, hi_cut);
  for (unsigned b = 0; b < c; ++b) {
    const std::uint32_t* count = hist->data() + 256 * b;
    unsigned lo = 0, hi = 255;
    bool lo_found = false;
    std::uint64_t sum = 0;
    for (unsigned i = 0; i < 256; ++i) {
      sum += count[i];
      if (!lo_found && sum > lo_cut) lo = i, lo_found = true;
      if (sum > hi_rank) {
        hi = i;
        break;
      }
    }
    stretch_band(table.data() + 256 * b, lo, hi);
  }
  return table;
}

}  // namespace

// The table is indexed by samples of the 8-bit layout, so 16-bit or float samples have to be
// converted the same way before they are looked up.
Result<std::vector<std::uint8_t>> autocontrast_lut(const DynamicImage& source,
                                                   const quarne::SharedImage& mask, double cutoff) {
  // Sizes the table refuses are refused before any conversion.
  const auto [w, h] = source.dimensions();
  if (w == 0 || h == 0 || std::uint64_t{w} * h > MAX_PIXELS) return eight_bit_lut(source, mask, cutoff);
  auto converted = eight_bit_layout(source);
  if (!converted) return fail(converted.error());
  return eight_bit_lut(*converted ? **converted : source, mask, cutoff);
}

// The band is taken from the position in the span, so src must start on a pixel boundary. The
// table must hold 256 × c entries, and surplus bytes in the longer span are ignored.
void apply_autocontrast_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                            unsigned c, std::span<const std::uint8_t> table) {
  const std::size_t n = std::min(src.size(), dst.size());
  if (c == 1) {
    for (std::size_t k = 0; k < n; ++k) dst[k] = table[src[k]];
    return;
  }
  // With c = 3, position 7 belongs to band 1, and a sample of 10 there reads entry 266.
  for (std::size_t k = 0; k < n; ++k) dst[k] = table[256 * (k % c) + src[k]];
}

EntryResult autocontrast(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  if (auto m = refuse_alpha_modes(mode); !m) return fail(m.error());
  auto r = expect_op<op::Autocontrast>(op);
  if (!r) return fail(r.error());
  const auto [w, h] = image.dimensions();
  // An image without pixels is returned as a copy here, because eight_bit_lut would refuse it.
  if (w == 0 || h == 0) return image.clone();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (pixels > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(pixels)));
  auto converted = eight_bit_layout(image);
  if (!converted) return fail(converted.error());
  // working may refer into converted, so converted has to stay alive and in place until the
  // mapping is done.
  const DynamicImage& working = *converted ? **converted : image;
  auto table = eight_bit_lut(working, (*r)->mask, (*r)->cutoff);
  if (!table) return fail(table.error());
  // Whole-table mapping of the 8-bit samples, rows on the pool for large
  // images; a converted image is ours to map in place.
  const DynamicVariant layout = working.variant();
  // The layout is read before this point because moving converted out also empties what working
  // refers to.
  if (*converted && effects::eval_native_in_place(**converted, *table))
    return image::preserve_mode(layout, std::move(**converted));
  // Reached when the source was already 8-bit, and is therefore not ours to overwrite, or when the
  // in-place mapping declined.
  auto out = effects::op_eval(working, *table);
  if (!out) return out;
  return image::preserve_mode(layout, std::move(*out));
}

// Fills the first step bands and leaves the others zero. A step other than 1 or 3 gives an
// all-zero result, and a trailing partial pixel is not counted.
Histograms equalize_histogram(std::span<const std::uint8_t> bytes, unsigned step) {
  Histograms hist{};
  if (step != 1 && step != 3) return hist;
  auto counts = band_counts(bytes.first(bytes.size() - bytes.size() % step), step);
  if (!counts) return hist;  // only when memory runs out: counts of nothing
  for (unsigned b = 0; b < step; ++b)
    std::copy_n(counts->data() + 256 * b, 256, hist[b].begin());
  return hist;
}

std::optional<std::vector<std::uint8_t>> equalize_lut(const DynamicImage& image, unsigned step,
                                                      const DynamicImage* mask) {
  if (step != 1 && step != 3) return std::nullopt;
  const auto [w, h] = image.dimensions();
  const auto s = image.as_bytes();
  std::size_t n = 0;
  // The buffer must hold exactly one byte per band and pixel. An RGB image passed with step 1
  // fails here, its buffer being three times too long.
  if (__builtin_mul_overflow(std::size_t{w} * h, std::size_t{step}, &n) || n != s.size())
    return std::nullopt;
  Histograms hist{};
  if (mask) {
    // Unlike the autocontrast mask, which may be larger than the image, this one must be 8-bit
    // grey and of exactly the same size.
    if (mask->variant() != DynamicVariant::ImageLuma8 || mask->width() != w || mask->height() != h)
      return std::nullopt;
    const auto ms = mask->as_bytes();
    const std::size_t count = std::min(ms.size(), std::size_t{w} * h);
    auto counts = band_counts(s.first(count * step), step, ms.first(count));
    if (!counts) return std::nullopt;
    for (unsigned b = 0; b < step; ++b)
      std::copy_n(counts->data() + 256 * b, 256, hist[b].begin());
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
    // Below 255 the division that follows would give a step of 0, and the loop would divide by it.
    // Such bands, and those with a single value, keep the identity.
    if (distinct <= 1 || total - last < 255) continue;
    // The count of the highest value present is left out. With 255 pixels at 10, 255 at 20 and 100
    // at 30, the step is 510 / 255 = 2 and acc starts at 1; the entries for 10, 20 and 30 become
    // 0, 128 and 255.
    const std::uint32_t stepsize = (total - last) / 255;
    // Half a step, so that the later division rounds to nearest instead of down.
    std::uint32_t acc = (total - last) / 510;
    for (unsigned v = 0; v < 256; ++v) {
      // The step was truncated, so the quotient can pass 255: a sum of 509 gives step 1 and a last
      // quotient of 509, which the minimum caps.
      table[256 * b + v] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, acc / stepsize));
      // Added after the entry is written, so an entry depends only on the counts of lower values.
      acc += cnt[v];
    }
  }
  return table;
}

// A null mask means every pixel counts. mask_px shares ownership of the mask's pixels, which keeps
// the raw pointer given to equalize_lut valid.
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
  // Everything but 8-bit grey and RGB is equalized as RGB, in three bands, including 16-bit grey.
  if (v != DynamicVariant::ImageLuma8 && v != DynamicVariant::ImageRgb8) {
    auto rgb = image.to_rgb8();
    if (!rgb) return fail(rgb.error());
    converted.emplace(std::move(*rgb));
  }
  const DynamicImage& working = converted ? *converted : image;
  auto table = equalize_lut(working, step, mask_px.get());
  if (!table) return fail(ZudError::value("images do not match"));
  bool identity = true;
  // i & 255 is the sample value within its band. If the whole table maps values to themselves, a
  // copy replaces the lookup.
  for (std::size_t i = 0; i < table->size() && identity; ++i) identity = (*table)[i] == (i & 255);
  auto out = identity ? working.clone() : effects::op_eval(working, *table);
  // A palette whose entries carry alpha was expanded to four bands; the
  // equalized result is its RGB without them.
  if (!out || v == DynamicVariant::ImageRgba8) return out;
  return image::preserve_mode(v, std::move(*out));
}

EntryResult equalize(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  if (auto m = refuse_alpha_modes(mode); !m) return fail(m.error());
  // The masked form is tested first because expect_op for the plain operation would reject it.
  if (const auto* e = op.get_if<op::EqualizeMasked>()) return op_equalize_with_mask(image, e->mask);
  if (auto r = expect_op<op::Equalize>(op); !r) return fail(r.error());
  return op_equalize_with_mask(image, nullptr);
}

namespace {

// Equalizing a palette image gives RGB; every other mode stays.
std::optional<Mode> equalized_mode(const PipelineOp&, const std::optional<Mode>& mode) {
  if (quarne::mode_in(mode, {Mode::P, Mode::PA})) return Mode::RGB;
  return mode;
}

}  // namespace

}  // namespace quarne::compute::pool_cpu::ops::imageops

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(autocontrast,
    core_row(OpKind::Autocontrast, "autocontrast.wgsl", ops::imageops::autocontrast),
    core_row(OpKind::Equalize, "equalize.wgsl", ops::imageops::equalize, steps_mode(ops::imageops::equalized_mode)),
    core_row(OpKind::EqualizeMasked, "equalize.wgsl", ops::imageops::equalize, steps_mode(ops::imageops::equalized_mode)))
