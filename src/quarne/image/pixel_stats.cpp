#include "quarne/image/pixel_stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/alloc.h"
#include "quarne/image/bands.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/row_chunks.h"
#include "quarne/ops/histogram.h"

namespace quarne::image {

using analysis::Counts;
using raster::DynamicImage;
using raster::DynamicVariant;

namespace {

ZudError bytes_memory_error(std::size_t n) {
  return ZudError::memory("memory allocation of " + std::to_string(n) + " bytes failed");
}

// Byte `pick` of every `step`-byte pixel; `shift` is subtracted modulo 256.
Result<Bytes> take_channel(std::span<const std::uint8_t> s, std::size_t step, std::size_t pick,
                           std::uint8_t shift = 0) {
  // A trailing incomplete pixel is dropped, which keeps i * step + pick inside s as long as pick
  // is below step.
  const std::size_t n = s.size() / step;
  auto out = common::try_zeroed(n);
  if (!out) return fail(bytes_memory_error(n));
  // The subtraction is done in int and the cast wraps it: 100 with a shift of 128 gives -28,
  // stored as 228.
  for (std::size_t i = 0; i < n; ++i) (*out)[i] = static_cast<std::uint8_t>(s[i * step + pick] - shift);
  return std::move(*out);
}

// Returns bytes the caller owns. The allocation goes through try_zeroed, so running out of memory
// comes back as an error value.
Result<Bytes> copy_samples(std::span<const std::uint8_t> s) {
  auto out = common::try_zeroed(s.size());
  if (!out) return fail(bytes_memory_error(s.size()));
  std::copy(s.begin(), s.end(), out->begin());
  return std::move(*out);
}

// Takes the conversion's result by value, so the buffer lives until its samples have been copied,
// and passes a failed conversion on.
template <class Buffer>
Result<Bytes> converted_samples(Result<Buffer> b) {
  if (!b) return fail(std::move(b.error()));
  return copy_samples(b->samples());
}

}  // namespace

// Without a band the interleaved samples of all channels are returned; with one, a single byte per
// pixel. The mode decides how many bands there are, the storage only how they are read.
Result<Bytes> getdata(const Image& image, std::optional<std::int32_t> band) {
  auto px = image.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  const DynamicImage& pixels = **px;
  const Mode mode = image.mode_from_materialized(pixels.variant());
  if (band) {
    if (*band < 0 || static_cast<std::uint32_t>(*band) >= mode_bands(mode))
      return fail(ZudError::value("band index out of range"));
    const auto b = static_cast<std::size_t>(*band);
    // The second and third Lab channels are stored with an offset of 128. Taking it off leaves a
    // signed value in a byte: stored 128 reads as 0, stored 127 as 255, which is -1.
    if (mode == Mode::LAB) {
      auto rgb = pixels.to_rgb8();
      if (!rgb) return fail(std::move(rgb.error()));
      return take_channel(rgb->samples(), 3, b, b == 0 ? 0 : 128);
    }
    const std::size_t channels = pixels.channels();
    // Relies on the order of DynamicVariant: the 8-bit variants have to come first, with
    // ImageRgba8 as the last of them. getextrema relies on the same order.
    const bool eight_bit = pixels.variant() <= DynamicVariant::ImageRgba8;
    // A band beyond the stored channels, or storage that is not 8-bit, is read from an RGBA
    // conversion instead.
    if (eight_bit && b < channels) return take_channel(pixels.as_bytes(), channels, b);
    auto rgba = pixels.to_rgba8();
    if (!rgba) return fail(std::move(rgba.error()));
    return take_channel(rgba->samples(), 4, b);
  }
  if (mode == Mode::LAB) {
    auto rgb = pixels.to_rgb8();
    if (!rgb) return fail(std::move(rgb.error()));
    auto out = copy_samples(rgb->samples());
    if (!out) return out;
    // The same offset as in the single-band case, removed in place from the copy so that the image
    // itself stays unchanged.
    for (std::size_t i = 0; i + 2 < out->size(); i += 3) {
      (*out)[i + 1] = static_cast<std::uint8_t>((*out)[i + 1] - 128);
      (*out)[i + 2] = static_cast<std::uint8_t>((*out)[i + 2] - 128);
    }
    return out;
  }
  // 8-bit storage is copied as it is. Wider storage is converted to the 8-bit layout with the same
  // channels, so the number of bytes per pixel matches the channel count.
  switch (pixels.variant()) {
    case DynamicVariant::ImageLuma8:
    case DynamicVariant::ImageLumaA8:
    case DynamicVariant::ImageRgb8:
    case DynamicVariant::ImageRgba8: return copy_samples(pixels.as_bytes());
    case DynamicVariant::ImageLuma16: return converted_samples(pixels.to_luma8());
    case DynamicVariant::ImageLumaA16: return converted_samples(pixels.to_luma_alpha8());
    case DynamicVariant::ImageRgb16:
    case DynamicVariant::ImageRgb32F: return converted_samples(pixels.to_rgb8());
    case DynamicVariant::ImageRgba16:
    case DynamicVariant::ImageRgba32F: return converted_samples(pixels.to_rgba8());
  }
  return fail(ZudError::internal("unknown pixel storage"));
}

// ---- extrema ----

ZudError no_float_samples() { return ZudError::internal("F image has no scalar samples"); }
ZudError no_int_samples() { return ZudError::internal("I image has no scalar samples"); }
ZudError no_i16_samples() { return ZudError::internal("I;16 image has no samples"); }

std::optional<std::pair<double, double>> float_extrema(std::span<const std::uint8_t> bytes) {
  const std::size_t words = bytes.size() / 4;
  if (words == 0) return std::nullopt;
  // Per chunk the extrema of its numbers, the later of equal values winning;
  // folded in row order by the same rule this equals one serial pass.
  struct Range {
    double lo = 0, hi = 0;
    bool any = false;
  };
  // Each word is passed as a row of 4 bytes, so chunk limits are word indexes and never split a
  // word.
  auto parts = map_row_chunks<Range>(words, 4, [&](std::size_t a, std::size_t b) {
    Range r;
    for (std::size_t i = a; i < b; ++i) {
      const double v = analysis::word_float(bytes.data() + 4 * i);
      // A chunk holding nothing but NaN keeps any false and is left out of the fold below.
      if (std::isnan(v)) continue;
      if (!r.any) {
        r = {v, v, true};
        continue;
      }
      // The negated comparison also replaces equal values. This shows with zeros: 0.0 followed by
      // -0.0 leaves -0.0 as the minimum.
      if (!(r.lo < v)) r.lo = v;
      if (!(r.hi > v)) r.hi = v;
    }
    return r;
  });
  // Starting from the first word keeps NaN as the result when there is no number at all. Otherwise
  // a NaN start is replaced by the first chunk with numbers, since comparisons with NaN are false:
  // NaN, 3, 1 gives (1, 3).
  double lo = analysis::word_float(bytes.data()), hi = lo;
  for (const Range& r : parts) {
    if (!r.any) continue;
    if (!(lo < r.lo)) lo = r.lo;
    if (!(hi > r.hi)) hi = r.hi;
  }
  return std::pair{lo, hi};
}

std::optional<std::pair<std::int32_t, std::int32_t>> int_extrema(std::span<const std::uint8_t> bytes) {
  // The size check above ensures that there is at least one word to take a range of.
  if (bytes.size() < 4) return std::nullopt;
  return analysis::int_word_range(bytes);
}

namespace {

// (min, max) of each channel of interleaved 8-bit pixels; `picks` chooses
// the channels reported.
BandRanges byte_extrema(std::span<const std::uint8_t> s, std::size_t channels,
                        std::span<const std::uint8_t> picks, std::uint32_t width,
                        std::uint32_t height) {
  // Starts with the widest inverted range, so the first pixel sets both ends. The arrays have four
  // slots, which limits channels to 4.
  struct Range {
    std::array<std::uint8_t, 4> lo{255, 255, 255, 255};
    std::array<std::uint8_t, 4> hi{0, 0, 0, 0};
  };
  const std::size_t row = std::size_t{width} * channels;
  auto parts = map_row_chunks<Range>(height, row, [&](std::size_t y0, std::size_t y1) {
    Range r;
    const std::uint8_t* p = s.data() + y0 * row;
    const std::uint8_t* end = s.data() + y1 * row;
    for (; p < end; p += channels)
      for (std::size_t c = 0; c < channels; ++c) {
        r.lo[c] = std::min(r.lo[c], p[c]);
        r.hi[c] = std::max(r.hi[c], p[c]);
      }
    return r;
  });
  BandRanges out;
  // Chunks measure every channel; the choice and order of reported bands is made only here, while
  // merging.
  for (std::uint8_t c : picks) {
    IntRange band{255, 0};
    for (const Range& r : parts) {
      band.first = std::min<std::int64_t>(band.first, r.lo[c]);
      band.second = std::max<std::int64_t>(band.second, r.hi[c]);
    }
    out.push_back(band);
  }
  return out;
}

}  // namespace

// Returns one of four shapes: NoExtrema for an image without pixels, FloatRange for F, IntRange
// for a single band and BandRanges for several. Size and mode are checked before the pixels are
// requested.
Result<Extrema> getextrema(const Image& image) {
  auto size = image.size();
  if (!size) return fail(std::move(size.error()));
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  // Comes before the mode check, so an empty image gets NoExtrema even in the 16-bit modes refused
  // next.
  if (size->first == 0 || size->second == 0) return NoExtrema{mode_bands(*mode)};
  if (mode_in(*mode, {Mode::I16L, Mode::I16B, Mode::I16N}))
    return fail(ZudError::value("image has wrong mode"));
  auto px = image.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  const DynamicImage& pixels = **px;
  // These samples are compared at their full 16 bits, not through the 8-bit conversion used
  // further down.
  if (*mode == Mode::I16) {
    auto l16 = pixels.to_luma16();
    if (!l16) return fail(std::move(l16.error()));
    const auto s = l16->samples();
    if (s.empty()) return fail(no_i16_samples());
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    return IntRange{*lo, *hi};
  }
  if (*mode == Mode::I) {
    auto r = int_extrema(pixels.as_bytes());
    if (!r) return fail(no_int_samples());
    return IntRange{r->first, r->second};
  }
  if (*mode == Mode::F) {
    auto r = float_extrema(pixels.as_bytes());
    if (!r) return fail(no_float_samples());
    return FloatRange{r->first, r->second};
  }
  static constexpr std::uint8_t ALL[] = {0, 1, 2, 3};
  // After conversion to RGBA, grey is read from byte 0 and alpha from byte 3.
  static constexpr std::uint8_t GREY_ALPHA[] = {0, 3};
  BandRanges bands;
  const auto [w, h] = pixels.dimensions();
  if (pixels.variant() <= DynamicVariant::ImageRgba8) {
    const std::size_t c = pixels.channels();
    bands = byte_extrema(pixels.as_bytes(), c, std::span(ALL, c), w, h);
  } else {
    auto rgba = pixels.to_rgba8();
    if (!rgba) return fail(std::move(rgba.error()));
    // The picks follow the original storage, so channels that exist only in the RGBA conversion
    // are not reported.
    std::span<const std::uint8_t> picks(ALL, 4);
    switch (pixels.variant()) {
      case DynamicVariant::ImageLuma16: picks = std::span(ALL, 1); break;
      case DynamicVariant::ImageLumaA16: picks = GREY_ALPHA; break;
      case DynamicVariant::ImageRgb16: picks = std::span(ALL, 3); break;
      default: break;
    }
    bands = byte_extrema(rgba->samples(), 4, picks, w, h);
  }
  // One band is returned as a plain range, which keeps BandRanges for several bands.
  if (bands.size() == 1) return bands[0];
  return bands;
}

// ---- statistics ----

namespace {

// Computes the record from counts, where the index is the sample value. With one sample of 10 and
// three of 20: count 4, sum 70, sum2 1300, mean 17.5, variance (1300 - 4900 / 4) / 4 = 18.75 and
// median 20.
StatBand band_stats(std::span<const double> p) {
  double count = 0, sum = 0, sum2 = 0;
  for (std::size_t v = 0; v < p.size(); ++v) {
    const double dv = static_cast<double>(v);
    count += p[v];
    sum += dv * p[v];
    sum2 += (dv * dv) * p[v];
  }
  const double mean = count > 0 ? sum / count : 0;
  // The median is the first value whose running count exceeds half the total. With two samples of
  // 10 and two of 20 the threshold is 2, which is reached but not exceeded at 10, so the median is
  // 20. With no samples nothing exceeds 0 and 255 remains.
  const double threshold = std::floor(count * 0.5);
  double median = 255, running = 0;
  for (std::size_t v = 0; v < p.size(); ++v) {
    running += p[v];
    if (running > threshold) {
      median = static_cast<double>(v);
      break;
    }
  }
  double var = 0;
  if (count > 0) {
    var = (sum2 - sum * sum / count) / count;
    // Rounding can leave a tiny negative variance when all samples are nearly equal; the negated
    // test also catches NaN, so the square root below gets a valid argument.
    if (!(var > 0)) var = 0;
  }
  const double rms = count > 0 ? std::sqrt(sum2 / count) : 0;
  // A band without samples keeps this inverted pair, 255 and 0.
  double lo = 255, hi = 0;
  for (std::size_t v = 0; v < p.size(); ++v)
    if (p[v] > 0) {
      lo = static_cast<double>(v);
      break;
    }
  for (std::size_t v = p.size(); v-- > 0;)
    if (p[v] > 0) {
      hi = static_cast<double>(v);
      break;
    }
  // The order of these ten values is fixed: unmasked_records reads the count at index 0, and the
  // literal records below are written in the same order.
  return {count, sum, sum2, mean, median, rms, var, std::sqrt(var), lo, hi};
}

std::vector<double> widen(std::span<const std::uint32_t> counts) {
  return std::vector<double>(counts.begin(), counts.end());
}

// Records of whole 256-bin bands of an unmasked histogram; an empty band
// reports median 0 here.
std::vector<StatBand> unmasked_records(const Counts& counts) {
  std::vector<StatBand> out;
  for (std::size_t b = 0; b + 256 <= counts.size(); b += 256) {
    const auto p = widen(std::span(counts).subspan(b, 256));
    StatBand r = band_stats(p);
    // Differs from what band_stats returns for an empty band only in the median, 0 instead of 255.
    if (r[0] == 0) r = {0, 0, 0, 0, 0, 0, 0, 0, 255, 0};
    out.push_back(r);
  }
  return out;
}

// Record used when the samples have no spread to bin over. It equals what band_stats gives for a
// histogram without counts, so count is 0 although the image has pixels.
constexpr StatBand CONSTANT_BAND = {0, 0, 0, 0, 255, 0, 0, 0, 255, 0};

// "F" and "I" without a mask: the samples binned between their extrema.
Result<StatResult> scalar_stat(const DynamicImage& pixels, bool is_float) {
  const auto bytes = pixels.as_bytes();
  if (bytes.size() < 4) return fail(ZudError::value("min/max not given"));
  Counts bins;
  if (is_float) {
    const auto [lo, hi] = analysis::float_word_range(bytes);
    // Also keeps the scale below from dividing by zero.
    if (std::fabs(static_cast<double>(hi) - static_cast<double>(lo)) < 2.220446049250313e-16)
      return StatResult::from_bands(std::span(&CONSTANT_BAND, 1));
    // Maps lo to bin 0 and hi to bin 255. With lo 0 and hi 10 the scale is 25.5, and a sample of 5
    // gives 127.5, which is cut to bin 127.
    const float scale = 255.0f / (hi - lo);
    bins = analysis::count_words(bytes, [&](const std::uint8_t* p) -> std::size_t {
      const float t = (analysis::word_float(p) - lo) * scale;
      // Has to come before the cast, as converting NaN to an integer is undefined. NaN samples are
      // therefore counted in bin 0.
      if (std::isnan(t)) return 0;
      return static_cast<std::size_t>(std::clamp(t, 0.0f, 255.0f));
    });
  } else {
    const auto [lo32, hi32] = analysis::int_word_range(bytes);
    // Doubles hold every 32-bit integer exactly, and their difference cannot overflow as hi32 -
    // lo32 could.
    const double lo = lo32, hi = hi32;
    if (std::fabs(hi - lo) < 2.220446049250313e-16)
      return StatResult::from_bands(std::span(&CONSTANT_BAND, 1));
    const double scale = 255.0 / (hi - lo);
    bins = analysis::count_words(bytes, [&](const std::uint8_t* p) -> std::size_t {
      const double v = analysis::word_int(p);
      // Rounding in the scaled product could land just under 255 and be cut to 254, so the maximum
      // is given its bin directly.
      if (v == hi) return 255;
      return static_cast<std::size_t>(std::clamp((v - lo) * scale, 0.0, 255.0));
    });
  }
  // The statistics describe bin numbers from 0 to 255, not the original sample values.
  const StatBand r = band_stats(widen(bins));
  return StatResult::from_bands(std::span(&r, 1));
}

}  // namespace

StatResult stat_from_histogram(std::span<const double> histogram) {
  std::vector<StatBand> bands;
  // The min keeps the last piece inside the histogram: 300 bins give one band of 256 and one of
  // 44.
  for (std::size_t b = 0; b < histogram.size(); b += 256)
    bands.push_back(band_stats(histogram.subspan(b, std::min<std::size_t>(256, histogram.size() - b))));
  return StatResult::from_bands(bands);
}

Result<StatResult> stat_with_mask(const Image& image, const std::optional<Image>& mask) {
  if (mask) {
    auto h = analysis::histogram_with_mask(image, mask);
    if (!h) return fail(std::move(h.error()));
    return stat_from_histogram(widen(*h));
  }
  const auto explicit_mode = image.explicit_mode();
  const bool scalar = mode_in(explicit_mode, {Mode::F, Mode::I});
  auto px = image.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  const DynamicImage& pixels = **px;
  if (scalar) return scalar_stat(pixels, explicit_mode == Mode::F);
  static constexpr std::uint8_t GREY_ALPHA[] = {0, 3};
  static constexpr std::uint8_t RGB[] = {0, 1, 2};
  Result<Counts> counts = Counts{};
  // Chooses how the bands are counted by storage. Each case leaves its result or error in counts,
  // which is checked once after the switch.
  switch (pixels.variant()) {
    case DynamicVariant::ImageLumaA16: {
      auto rgba = pixels.to_rgba8();
      if (!rgba) return fail(std::move(rgba.error()));
      counts = analysis::count_bands(rgba->samples(), 4, GREY_ALPHA, rgba->width(), rgba->height(),
                                     nullptr);
      break;
    }
    case DynamicVariant::ImageRgb32F: {
      auto rgb = pixels.to_rgb8();
      if (!rgb) return fail(std::move(rgb.error()));
      counts = analysis::count_bands(rgb->samples(), 3, RGB, rgb->width(), rgb->height(), nullptr);
      break;
    }
    case DynamicVariant::ImageLuma16:
      // Only the I;16 modes go on to the histogram by mode; other modes in 16-bit grey storage are
      // counted from the storage.
      if (!mode_i16(explicit_mode)) {
        counts = analysis::storage_histogram(pixels, nullptr);
        break;
      }
      [[fallthrough]];
    case DynamicVariant::ImageLuma8:
    case DynamicVariant::ImageLumaA8:
    case DynamicVariant::ImageRgb8:
    case DynamicVariant::ImageRgba8:
      counts = analysis::histogram_with_mask(image, std::nullopt);
      break;
    default: counts = analysis::storage_histogram(pixels, nullptr); break;
  }
  if (!counts) return fail(std::move(counts.error()));
  return StatResult::from_bands(unmasked_records(*counts));
}

// ---- entropy ----

Result<double> entropy_with_mask(const Image& image, const std::optional<Image>& mask) {
  auto px = image.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  const DynamicImage& pixels = **px;
  // Holds the resolved mask for the rest of the call, because storage_histogram is given a pointer
  // to it, or null without a mask.
  std::optional<analysis::MaskBytes> m;
  if (mask) {
    auto r = analysis::resolve_mask(*mask, pixels.width(), pixels.height());
    if (!r) return fail(std::move(r.error()));
    m.emplace(std::move(*r));
  }
  auto counts = analysis::storage_histogram(pixels, m ? &*m : nullptr);
  if (!counts) return fail(std::move(counts.error()));
  // Summed in 64 bits, since the counts of several bands together can exceed 32 bits.
  std::uint64_t sum = 0;
  for (std::uint32_t c : *counts) sum += c;
  const double total = static_cast<double>(sum);
  double acc = 0.0;
  for (std::uint32_t c : *counts) {
    // Empty bins have to be skipped: log(0) is minus infinity, and 0 times that is NaN. If the
    // total is 0 every bin is skipped, so the division by it never runs.
    if (c == 0) continue;
    const double p = c / total;
    // The constant is 1 / ln 2 and turns the natural logarithm into bits. Two equally filled bins
    // have p = 0.5 and add -0.5 each, giving an entropy of 1.
    acc = std::fma(p * std::log(p), 1.4426950408889634, acc);
  }
  return -acc;
}

}  // namespace quarne::image
