/*
 * Resizes raster images in two passes: rows are resampled to the output width first, then columns
 * to the output height. zud_resize settles the trivial cases, narrows wide storages to 8 bits,
 * sends 16-bit grey to zud_resize_luma16 and otherwise builds one weight table per axis for
 * resample8. In both resizers the nearest filter needs no weights: index tables pick whole pixels,
 * which copy_nearest copies. Pixel counts are tested before the buffers they size are allocated,
 * the intermediate's included. Errors travel back as Result values, except in
 * zud_resize_rgbx_into_window, which just answers false.
 */
#include "quarne/resample/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/alloc.h"
#include "common/checked.h"
#include "quarne/checked_dims.h"
#include "quarne/mode.h"
#include "quarne/raster/buffer.h"
#include "quarne/resample/passes.h"

namespace quarne::resample {

namespace {

Result<raster::ByteSamples> zeroed(std::uint64_t n) {
  return raster::zeroed_bytes(static_cast<std::size_t>(n));
}

// Stops at the first non-zero byte, so the scan is short for most pictures; true for an empty
// span.
bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

// One double-precision pass over 16-bit samples; taps `stride` apart.
void luma16_pass(const std::uint16_t* src, std::size_t stride, const FilterCoeffsF64& c,
                 std::size_t i, std::uint16_t* out) {
  const std::size_t n = c.tap_count[i];
  // An output without taps is not written, so the caller's buffer must already hold the value
  // wanted there.
  if (n == 0) return;
  // Tap positions count samples along the axis. A stride of 1 walks along a row, a stride of the
  // row width walks down a column.
  const std::uint16_t* p = src + c.first_tap[i] * stride;
  const std::vector<double>& w = c.weights[i];
  double sum = 0.0;
  // Floating-point addition depends on order, so summing the taps differently can change the last
  // bits and, near a half, the rounded sample.
  for (std::size_t k = 0; k < n; ++k) sum = sum + static_cast<double>(p[k * stride]) * w[k];
  *out = luma16_from_sum(sum);
}

Result<SharedCoeffsF64> luma16_coeffs(std::uint32_t out, std::uint32_t in, ResampleFilter f,
                                      const std::optional<FloatBox>& box, bool horizontal) {
  // A box gives its left and right edges to the horizontal table and its upper and lower edges to
  // the vertical one. The fresh table is wrapped in a shared pointer so that both branches return
  // the same type.
  if (box) {
    auto c = horizontal ? precompute_coeffs_f64_boxed(out, in, f, box->left, box->right)
                        : precompute_coeffs_f64_boxed(out, in, f, box->upper, box->lower);
    if (!c) return fail(std::move(c.error()));
    return std::make_shared<const FilterCoeffsF64>(std::move(*c));
  }
  const FilterSpec s = filter_spec(f);
  return precompute_coeffs_f64(out, in, s.kernel, s.support);
}

}  // namespace

// Rounds halves away from zero, then clamps: 2.5 gives 3, 70000 gives 65535 and any negative sum
// gives 0. The clamp is needed because weights below zero can push a sum outside the 16-bit range.
std::uint16_t luma16_from_sum(double sum) {
  const double r = sum >= 0.0 ? std::trunc(sum + 0.5) : std::trunc(sum - 0.5);
  const std::int64_t v = common::saturating_cast<std::int64_t>(r);
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535));
}

// The limit itself passes. Callers widen to 64 bits before multiplying, and the product of two
// 32-bit sizes always fits there.
Result<void> check_pixel_count(std::uint64_t count) {
  if (count > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(count)));
  return {};
}

// Nearest copies whole pixels and never mixes colours, so it needs no alpha weighting. For the
// other filters the mode can veto it even though the storage has a last channel that looks like
// alpha.
bool alpha_aware(ResampleFilter filter, DynamicVariant variant, const ModeText& mode) {
  return filter != ResampleFilter::Nearest &&
         (variant == DynamicVariant::ImageLumaA8 || variant == DynamicVariant::ImageRgba8) &&
         !mode_in(mode,
                  {Mode::F, Mode::I, Mode::CMYK, Mode::La, Mode::PA, Mode::RGBa, Mode::RGBX});
}

// Samples at the centre of each output step. Going from 4 to 2 with start 0 and scale 2, p is 1
// then 3, which are the indices taken. The position is accumulated by addition, so its rounding
// can differ from a product computed afresh for each index.
std::vector<std::uint32_t> nearest_indices(std::uint32_t out, std::uint32_t size, double start,
                                           double scale) {
  std::vector<std::uint32_t> t(out);
  double p = start + scale * 0.5;
  for (std::uint32_t i = 0; i < out; ++i, p += scale) {
    // The negated test also catches NaN. Both bounds are tested before the cast, because
    // converting a double outside the 32-bit range is undefined.
    if (!(p > 0.0)) t[i] = 0;
    else if (p >= static_cast<double>(size)) t[i] = size == 0 ? 0 : size - 1;
    else t[i] = static_cast<std::uint32_t>(p);
  }
  return t;
}

// Computes each centre on its own, so no rounding error builds up along the axis. From 10 to 3 the
// centres are 1.67, 5 and 8.33, giving 1, 5 and 8.
std::vector<std::uint32_t> centred_nearest_indices(std::uint32_t out, std::uint32_t size) {
  std::vector<std::uint32_t> t(out);
  // With no source the clamp below would have an upper bound of -1, under its lower one, which
  // std::clamp does not allow.
  if (size == 0) return t;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double p = ((i + 0.5) * size) / out;
    t[i] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
        common::saturating_cast<std::int64_t>(std::floor(p)), 0, std::int64_t{size} - 1));
  }
  return t;
}

// Fills dst in output order, one pixel of bpp bytes per pair of row and column. Nothing is checked
// here: indices must lie inside the source, and dst must hold rows × cols × bpp bytes.
void copy_nearest(std::span<const std::uint8_t> src, std::uint32_t src_width, std::size_t bpp,
                  const std::vector<std::uint32_t>& cols, const std::vector<std::uint32_t>& rows,
                  std::span<std::uint8_t> dst) {
  std::uint8_t* d = dst.data();
  for (std::uint32_t sy : rows) {
    const std::uint8_t* row = src.data() + std::size_t{sy} * src_width * bpp;
    for (std::uint32_t sx : cols) {
      std::memcpy(d, row + std::size_t{sx} * bpp, bpp);
      d += bpp;
    }
  }
}

// Resamples band_h source rows beginning at band_start; the vertical taps count from the band's
// first row. A null table leaves its axis alone: without xc, w must equal sw, because the band is
// copied unchanged in size, and without yc the result has band_h rows whatever h says.
Result<raster::ByteSamples> resample8(std::span<const std::uint8_t> src,
                                            std::uint32_t sw, std::uint32_t band_start,
                                            std::uint32_t band_h, std::size_t ch, std::uint32_t w,
                                            std::uint32_t h, const FilterCoeffs* xc,
                                            const FilterCoeffs* yc, bool alpha,
                                            std::uint64_t threshold) {
  // The intermediate has the output's width but the band's height, so it can be far larger than
  // the result: 4000 × 3000 down to 400 × 300 passes through 400 × 3000.
  const std::uint64_t inter_px = std::uint64_t{w} * band_h;
  if (auto r = check_pixel_count(inter_px); !r) return fail(std::move(r.error()));
  if (auto r = check_pixel_count(std::uint64_t{w} * h); !r) return fail(std::move(r.error()));
  const auto band = src.subspan(std::size_t{band_start} * sw * ch, std::size_t{band_h} * sw * ch);
  if (xc && yc) {
    auto dst = zeroed(std::uint64_t{w} * h * ch);
    if (!dst) return dst;
    // On false, dst may be partly written. It is dropped at the end of this block, and the
    // vertical pass below starts from a fresh zeroed buffer.
    if (resample_rows(band, sw, band_h, ch, *xc, w, *yc, h, alpha, *dst, threshold)) return dst;
  }  // bands too tall for the banded form: the whole-image passes below
  auto inter = zeroed(inter_px * ch);
  if (!inter) return inter;
  // Small work stays on the calling thread, row by row. A threshold of 0 never takes this branch,
  // so the pool is used.
  if (xc && inter_px < threshold) {
    const std::size_t in_row = std::size_t{sw} * ch, out_row = std::size_t{w} * ch;
    for (std::size_t y = 0; y < band_h; ++y) {
      auto s = band.subspan(y * in_row, in_row);
      auto d = std::span(*inter).subspan(y * out_row, out_row);
      if (alpha) horizontal_pass_row_alpha(s, ch, *xc, w, d);
      else horizontal_pass_row(s, ch, *xc, w, d);
    }
  } else if (xc) {
    if (alpha) horizontal_pass_rows_alpha(band, sw, band_h, ch, *xc, w, *inter);
    else horizontal_pass_rows(band, sw, band_h, ch, *xc, w, *inter);
  } else {
    // Without a horizontal pass the colours still have to be premultiplied here, since the alpha
    // steps that follow expect them so.
    if (alpha) premultiply_row(band, ch, *inter);
    else std::copy(band.begin(), band.end(), inter->begin());
  }
  if (!yc) {
    // No vertical pass will undo the premultiplication, so it is undone here. Colour 50 at alpha
    // 100 becomes 50 × 255 / 100 = 127. Pixels with alpha 0 are skipped, as the division would be
    // by zero.
    if (alpha)
      for (std::size_t i = 0; i + ch <= inter->size(); i += ch)
        if (const std::uint8_t a = (*inter)[i + ch - 1]; a != 0)
          for (std::size_t k = 0; k + 1 < ch; ++k) (*inter)[i + k] = unpremul8((*inter)[i + k], a);
    return inter;
  }
  auto dst = zeroed(std::uint64_t{w} * h * ch);
  if (!dst) return dst;
  if (alpha) vertical_pass_rows_alpha(*inter, band_h, w, h, ch, *yc, *dst, threshold);
  else vertical_pass_rows(*inter, band_h, w, h, ch, *yc, *dst, threshold);
  return dst;
}

// Keeps the channel count and narrows only the samples. A new wide variant needs a case here: the
// default returns it unchanged, and zud_resize would then call itself on it without end.
Result<DynamicImage> to_8bit_form(const DynamicImage& source) {
  switch (source.variant()) {
    case DynamicVariant::ImageLumaA16: {
      auto b = source.to_luma_alpha8();
      if (!b) return fail(std::move(b.error()));
      return DynamicImage(std::move(*b));
    }
    case DynamicVariant::ImageRgb16:
    case DynamicVariant::ImageRgb32F: {
      auto b = source.to_rgb8();
      if (!b) return fail(std::move(b.error()));
      return DynamicImage(std::move(*b));
    }
    case DynamicVariant::ImageRgba16:
    case DynamicVariant::ImageRgba32F: {
      auto b = source.to_rgba8();
      if (!b) return fail(std::move(b.error()));
      return DynamicImage(std::move(*b));
    }
    default: return source.clone();
  }
}

Result<DynamicImage> zud_resize(const DynamicImage& source, std::uint32_t width,
                                std::uint32_t height, ResampleFilter filter,
                                const ModeText& mode) {
  const auto [sw, sh] = source.dimensions();
  // An unchanged size keeps the original storage, wide ones included; narrowing happens only when
  // the size really changes.
  if (width == sw && height == sh) return source.clone();
  const DynamicVariant v = source.variant();
  // Wide storages but 16-bit grey resize in their 8-bit form, empty ones too.
  if (v != DynamicVariant::ImageLuma16 && raster::variant_bytes_per_pixel(v) != source.channels()) {
    auto eight = to_8bit_form(source);
    if (!eight) return eight;
    // The result stays in the 8-bit form and is not widened back. The caller's mode is not passed
    // on, so alpha_aware gets none for the converted image.
    return zud_resize(*eight, width, height, filter, std::nullopt);
  }
  // Nothing to sample: zeros in the source's own storage, so that the result
  // holds the bytes its mode says.
  if (width == 0 || height == 0 || sw == 0 || sh == 0) {
    // This matters when the source is empty but the target is not, since the zeros still take
    // width × height pixels.
    if (auto r = check_pixel_count(std::uint64_t{width} * height); !r)
      return fail(std::move(r.error()));
    return DynamicImage::create(v, width, height);
  }
  // Must come before the 8-bit path, which takes one byte per channel and would split each 16-bit
  // sample in two.
  if (v == DynamicVariant::ImageLuma16)
    return zud_resize_luma16(source.get_if<raster::Luma16Buffer>()->samples(), sw, sh, width,
                             height, filter, std::nullopt);
  const std::size_t ch = source.channels();
  const auto bytes = source.as_bytes();
  if (auto r = check_pixel_count(std::uint64_t{width} * height); !r)
    return fail(std::move(r.error()));
  // Weighted sums of zeros are zero under any filter, so the tables and passes can be skipped.
  if (all_zero(bytes)) {
    auto z = DynamicImage::create(v, width, height);
    return z;
  }
  if (filter == ResampleFilter::Nearest) {
    auto dst = zeroed(std::uint64_t{width} * height * ch);
    if (!dst) return fail(std::move(dst.error()));
    copy_nearest(bytes, sw, ch, nearest_indices(width, sw, 0.0, double(sw) / width),
                 nearest_indices(height, sh, 0.0, double(sh) / height), *dst);
    return raw_to_dynamic_owned(std::move(*dst), width, height, ch);
  }
  // The intermediate before the tables that grow with it.
  if (auto r = check_pixel_count(std::uint64_t{width} * sh); !r) return fail(std::move(r.error()));
  auto xc = precompute_coeffs(width, sw, filter);
  if (!xc) return fail(std::move(xc.error()));
  auto yc = precompute_coeffs(height, sh, filter);
  if (!yc) return fail(std::move(yc.error()));
  // The whole image goes in as a single band with both tables present, and the threshold of 0
  // sends the work to the pool whatever its size.
  auto out = resample8(bytes, sw, 0, sh, ch, width, height, xc->get(), yc->get(),
                       alpha_aware(filter, v, mode), 0);
  if (!out) return fail(std::move(out.error()));
  auto img = raw_to_dynamic_owned(std::move(*out), width, height, ch);
  if (!img) return img;
  return zud_preserve_mode(v, std::move(*img));
}

// Filters in double precision, but each pass rounds to 16 bits, so the intermediate holds whole
// samples. The box, in source pixels, selects the region to scale; without one the whole image is
// used. samples must hold sw × sh values.
Result<DynamicImage> zud_resize_luma16(std::span<const std::uint16_t> samples,
                                       std::uint32_t sw, std::uint32_t sh, std::uint32_t width,
                                       std::uint32_t height, ResampleFilter filter,
                                       const std::optional<FloatBox>& box) {
  if (auto r = check_pixel_count(std::uint64_t{width} * height); !r)
    return fail(std::move(r.error()));
  auto out = raster::Luma16Buffer::create(width, height);
  if (!out) return fail(std::move(out.error()));
  if (sw == 0 || sh == 0 || width == 0 || height == 0) return DynamicImage(std::move(*out));
  std::uint16_t* dst = out->inner_pixels_mut().data();
  if (filter == ResampleFilter::Nearest) {
    double left = 0, top = 0, sx = double(sw) / width, box_h = sh;
    if (box) {
      // The edges are narrowed to float before they are subtracted, and keeping them double could
      // pick other pixels at a boundary. A box from 1 to 5 scaled to width 2 gives a step of 2 and
      // columns 2 and 4.
      const float l = static_cast<float>(box->left), t = static_cast<float>(box->upper);
      left = l;
      top = t;
      sx = static_cast<double>(static_cast<float>(box->right) - l) / width;
      box_h = static_cast<double>(static_cast<float>(box->lower) - t);
    }
    const auto cols = nearest_indices(width, sw, left, sx);
    const auto rows = nearest_indices(height, sh, top, box_h / height);
    // Samples move as two-byte pixels that are never split or interpreted, so byte order plays no
    // part.
    copy_nearest({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2}, sw,
                 2, cols, rows, {reinterpret_cast<std::uint8_t*>(dst), std::size_t{width} * height * 2});
    return DynamicImage(std::move(*out));
  }
  // The output may fit while the intermediate does not: 100 × 50000 to 50000 × 100 makes 5 million
  // pixels, but the step between them needs 2.5 billion.
  if (auto r = check_pixel_count(std::uint64_t{width} * sh); !r) return fail(std::move(r.error()));
  auto xc = luma16_coeffs(width, sw, filter, box, true);
  if (!xc) return fail(std::move(xc.error()));
  auto yc = luma16_coeffs(height, sh, filter, box, false);
  if (!yc) return fail(std::move(yc.error()));
  auto inter = common::try_zeroed<std::uint16_t>(std::size_t{width} * sh);
  if (!inter) return fail(raster::allocation_error(std::uint64_t{width} * sh * 2));
  // Every source row is resampled, even those outside a box, so row numbers in the intermediate
  // match the source rows that the vertical taps refer to.
  for (std::uint32_t y = 0; y < sh; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      luma16_pass(samples.data() + std::size_t{y} * sw, 1, **xc, x,
                  inter->data() + std::size_t{y} * width + x);
  // Starts at column x of the first row and steps a whole intermediate row per tap.
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      luma16_pass(inter->data() + x, width, **yc, y, dst + std::size_t{y} * width + x);
  return DynamicImage(std::move(*out));
}

bool luma16_resample_big_endian(const ModeText&) { return false; }

// Writes straight into the caller's window and treats the fourth channel like the other three,
// with no premultiplication. Every reason to return false comes before the first write, so the
// window is then untouched and the caller can still go another way.
bool zud_resize_rgbx_into_window(const DynamicImage& source, std::uint32_t width,
                                 std::uint32_t height, ResampleFilter filter,
                                 std::span<std::uint8_t> window) {
  const auto [sw, sh] = source.dimensions();
  if (source.variant() != DynamicVariant::ImageRgba8 || sw == 0 || sh == 0 || width == 0 ||
      height == 0)
    return false;
  const std::uint64_t spx = std::uint64_t{sw} * sh, dpx = std::uint64_t{width} * height;
  // The pixel counts are bounded before they are multiplied by 4; without that order the 64-bit
  // byte counts could wrap and match a wrong size.
  if (spx > MAX_PIXELS || dpx > MAX_PIXELS || window.size() != dpx * 4 ||
      source.as_bytes().size() != spx * 4)
    return false;
  if (!check_pixel_count(std::uint64_t{width} * sh)) return false;
  auto xc = precompute_coeffs(width, sw, filter);
  auto yc = precompute_coeffs(height, sh, filter);
  if (!xc || !yc) return false;
  auto inter = common::try_zeroed(std::size_t{width} * sh * 4);
  if (!inter) return false;
  horizontal_pass_rows(source.as_bytes(), sw, sh, 4, **xc, width, *inter);
  // Outputs with no taps keep what the destination holds, so old window contents would show
  // through without this.
  std::fill(window.begin(), window.end(), 0);
  vertical_pass_rows(*inter, sh, width, height, 4, **yc, window, 0);
  return true;
}

Result<DynamicImage> raw_to_dynamic_owned(raster::ByteSamples samples, std::uint32_t width,
                                          std::uint32_t height, std::size_t channels) {
  // An empty source's result comes here with no samples: its size is
  // judged before the zeros are made, as any other result's is.
  if (auto r = check_pixel_count(std::uint64_t{width} * height); !r)
    return fail(std::move(r.error()));
  // Any count outside 1 to 3, zero included, is taken as four channels.
  const std::size_t ch = channels >= 1 && channels <= 3 ? channels : 4;
  const std::uint64_t need = std::uint64_t{width} * height * ch;
  // A buffer that is too short is replaced by zeros as a whole, not padded. The cases below
  // dereference from_raw without testing it, so the length has to be settled first.
  if (samples.size() < need) {
    auto z = zeroed(need);
    if (!z) return fail(std::move(z.error()));
    samples = std::move(*z);
  }
  switch (ch) {
    case 1: return DynamicImage(*raster::Luma8Buffer::from_raw(width, height, std::move(samples)));
    case 2: return DynamicImage(*raster::LumaA8Buffer::from_raw(width, height, std::move(samples)));
    case 3: return DynamicImage(*raster::Rgb8Buffer::from_raw(width, height, std::move(samples)));
    default: return DynamicImage(*raster::Rgba8Buffer::from_raw(width, height, std::move(samples)));
  }
}

// Converts only towards the four 8-bit variants. For any other source variant the result is
// returned in the form it already has.
Result<DynamicImage> zud_preserve_mode(DynamicVariant source, DynamicImage result) {
  if (result.variant() == source) return result;
  // Generic because each conversion yields its own buffer type; it passes an error on or wraps the
  // buffer as a DynamicImage.
  auto wrap = [](auto b) -> Result<DynamicImage> {
    if (!b) return fail(std::move(b.error()));
    return DynamicImage(std::move(*b));
  };
  switch (source) {
    case DynamicVariant::ImageLuma8: return wrap(result.to_luma8());
    case DynamicVariant::ImageLumaA8: return wrap(result.to_luma_alpha8());
    case DynamicVariant::ImageRgb8: return wrap(result.to_rgb8());
    case DynamicVariant::ImageRgba8: return wrap(result.to_rgba8());
    default: return result;
  }
}

}  // namespace quarne::resample
