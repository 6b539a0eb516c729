/*
 * Computes the mode filter and the unsharp mask at once instead of recording them on the image's
 * chain. Both entry points validate the mode, materialize the image, reduce the samples to eight
 * bits where needed and run a per-sample kernel over bands of the pool. The mode filter reads a
 * neighbourhood, so it writes to a separate buffer, and it sends wide greys to their own routine.
 * The unsharp mask compares each source sample with the same sample of a blurred rendering, so it
 * can overwrite the blurred buffer.
 */
#include "quarne/ops/filter_eager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "quarne/checked_dims.h"
#include "quarne/compute/mod.h"
#include "quarne/compute/pool_cpu/ops/filter_source.h"
#include "quarne/compute/pool_cpu/ops/wide_filter.h"
#include "quarne/compute/pool_cpu/unsharp.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/materialize.h"
#include "quarne/ops/filter.h"
#include "quarne/parallel.h"
#include "quarne/raw_bytes.h"

namespace quarne::ops::filter {

namespace {

using raster::DynamicImage;

// Windows of up to this many pixels are counted directly; larger ones keep a
// histogram that slides along the row.
constexpr std::size_t DIRECT_WINDOW = 64;

// Scans the values upwards with a strict comparison, so the lowest value wins a tie: four counts
// each of 10 and 20 give 10. When no value occurs three times the source sample is kept.
inline std::uint8_t mode_or_source(const std::uint32_t* hist, std::uint8_t source) {
  std::uint32_t best = 0;
  std::uint8_t value = 0;
  for (int v = 0; v < 256; ++v)
    if (hist[v] > best) {
      best = hist[v];
      value = static_cast<std::uint8_t>(v);
    }
  return best >= 3 ? value : source;
}

// The clipped window's values of one lane, sorted: the longest run wins,
// the first (lowest) on ties.
inline std::uint8_t mode_of_sorted(const std::uint8_t* v, std::size_t n, std::uint8_t source) {
  std::size_t best = 0, run = 0;
  std::uint8_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // In 5 5 5 9 9 9 the run of 9 only equals the best length of 3, so value stays 5. This must
    // agree with mode_or_source, because the window size alone decides which of the two is used.
    run = (i > 0 && v[i] == v[i - 1]) ? run + 1 : 1;
    if (run > best) {
      best = run;
      value = v[i];
    }
  }
  return best >= 3 ? value : source;
}

// The image's explicit mode and palette as the result should carry them.
Image palette_result(raster::Luma8Buffer indices, Bytes palette, Bytes alpha) {
  Image out(Image::Variant(std::in_place_type<PalettedData>));
  auto& d = std::get<PalettedData>(out.variant_mut());
  d.indices = std::make_shared<const raster::Luma8Buffer>(std::move(indices));
  d.palette = std::move(palette);
  d.palette_alpha = std::move(alpha);
  d.index_pixels = pipeline_mode_cache();
  return out;
}

Result<DynamicImage> eight_bit_pixels(SharedPixels px) {
  // An error, a converted copy and an empty result are told apart here. Empty means the pixels
  // already have eight-bit samples, and they are then cloned because px is shared and the caller
  // wants an image of its own.
  auto c = compute::pool_cpu::ops::filter::eight_bit_copy(*px);
  if (!c) return fail(std::move(c.error()));
  if (*c) return std::move(**c);
  return px->clone();
}

bool simd_preferred(const Image& image) {
  // A backend set on the image's pipeline decides alone; otherwise the first active backend does.
  // A set that cannot be read, or an empty one, counts as no preference for SIMD.
  if (const auto* p = image.pipeline(); p && p->backend) return *p->backend == Backend::Simd;
  auto active = compute::active_backends();
  return active && !active->empty() && active->front() == Backend::Simd;
}

}  // namespace

// src and out must not overlap: later pixels still read neighbours whose results are already
// written. Each band writes only its own rows but reads up to radius rows beyond them. Radius 0
// leaves a window of one sample, which never reaches three occurrences, so the input is copied.
void mode_filter_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> out,
                       std::uint32_t w, std::uint32_t h, unsigned c, std::uint32_t radius) {
  const std::size_t row = std::size_t{w} * c;
  const std::int64_t r = radius;
  // Inclusive bounds of the window along one axis, cut to the image: centre 1 with radius 3 in 10
  // pixels gives 0 to 4. The arithmetic is signed so that centre minus radius may go below zero
  // before it is clamped.
  auto span_of = [](std::int64_t center, std::int64_t r, std::uint32_t count) {
    return std::pair<std::size_t, std::size_t>(
        static_cast<std::size_t>(std::max<std::int64_t>(center - r, 0)),
        static_cast<std::size_t>(std::min<std::int64_t>(center + r, std::int64_t{count} - 1)));
  };
  // The sum is formed in 64 bits because twice a large radius would wrap in 32. Radius 3 gives 7 ×
  // 7 = 49 samples and is counted directly; radius 4 gives 81 and slides, unless the image is
  // narrow, as with width 7, where 7 × 9 = 63 is still direct. No clipped window is larger than
  // this product, so the array v cannot overflow.
  const std::size_t win_w = std::min<std::uint64_t>(2 * std::uint64_t{radius} + 1, w);
  const std::size_t win_h = std::min<std::uint64_t>(2 * std::uint64_t{radius} + 1, h);
  const bool direct = win_w * win_h <= DIRECT_WINDOW;
  parallel::for_each_band(h, 1, [&](std::size_t a, std::size_t b) {
    std::array<std::uint32_t, 256> hist{};
    std::array<std::uint8_t, DIRECT_WINDOW> v{};
    for (std::size_t y = a; y < b; ++y) {
      const auto [y0, y1] = span_of(static_cast<std::int64_t>(y), r, h);
      for (unsigned l = 0; l < c; ++l) {
        const std::uint8_t* s = src.data() + l;
        std::uint8_t* o = out.data() + y * row + l;
        if (direct) {
          for (std::size_t x = 0; x < w; ++x) {
            const auto [x0, x1] = span_of(static_cast<std::int64_t>(x), r, w);
            std::size_t n = 0;
            for (std::size_t yy = y0; yy <= y1; ++yy)
              for (std::size_t xx = x0; xx <= x1; ++xx) v[n++] = s[yy * row + xx * c];
            std::sort(v.begin(), v.begin() + n);
            o[x * c] = mode_of_sorted(v.data(), n, s[y * row + x * c]);
          }
          continue;
        }
        // The histogram is rebuilt for each row and channel, because sliding only moves it along x
        // within one channel.
        hist.fill(0);
        // A delta of -1 wraps to 2^32 - 1 as an unsigned value, and adding that lowers the count
        // by one. A column is only removed after it has been added, so no count passes below zero.
        auto column = [&](std::size_t x, int delta) {
          for (std::size_t yy = y0; yy <= y1; ++yy) hist[s[yy * row + x * c]] += delta;
        };
        const auto [first0, last0] = span_of(0, r, w);
        for (std::size_t x = first0; x <= last0; ++x) column(x, 1);
        for (std::size_t x = 0; x < w; ++x) {
          o[x * c] = mode_or_source(hist.data(), s[y * row + x * c]);
          // Runs after the pixel is written and turns the window of x into that of x + 1. With
          // radius 4 at x = 4, column 0 leaves and column 9 enters, giving columns 1 to 9. Near
          // the left edge nothing leaves yet, and near the right edge nothing enters.
          if (x >= radius) column(x - radius, -1);
          if (x + radius + 1 < w) column(x + radius + 1, 1);
        }
      }
    }
  });
}

Result<Image> mode_filter(const Image& image, std::uint32_t radius) {
  if (auto v = validate_filter(image, "Mode"); !v) return fail(std::move(v.error()));
  auto palette = image.palette();
  auto alpha = image.palette_alpha();
  const std::optional<Mode> explicit_mode = image.explicit_mode();
  auto px = materialized_shared_for_ops(image);
  if (!px) return fail(std::move(px.error()));
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  namespace cpu = compute::pool_cpu::ops::filter;
  // Wide greys are filtered at their own depth and return here, since the eight-bit step below
  // would lose precision.
  if (const auto wide = cpu::wide_grey(**px, *mode)) {
    auto result = cpu::wide_mode_filter(**px, *wide, radius);
    if (!result) return fail(std::move(result.error()));
    return Image::from_dynamic(std::move(*result), explicit_mode);
  }
  auto pixels = eight_bit_pixels(std::move(*px));
  if (!pixels) return fail(std::move(pixels.error()));
  const auto [w, h] = pixels->dimensions();
  const unsigned c = static_cast<unsigned>(pixels->channels());
  auto out = raster::zeroed_bytes(std::size_t{w} * h * c);
  if (!out) return fail(std::move(out.error()));
  mode_filter_bytes(pixels->as_bytes(), *out, w, h, c, radius);
  auto result = image_utils::raw_bytes_to_image_with_empty(w, h, std::move(*out), c, false);
  if (!result) return fail(std::move(result.error()));
  // For a palette image the filtered bytes are indices. The filter only outputs values that occur
  // in the window, so the original palette and its alpha still fit the result.
  if (palette) {
    auto plane = std::move(*result).into_luma8();
    if (!plane) return fail(std::move(plane.error()));
    return palette_result(std::move(*plane), std::move(*palette), alpha.value_or(Bytes{}));
  }
  return Image::from_dynamic(std::move(*result), explicit_mode);
}

namespace {

// The change unsharp_sample makes to o for each difference o - b, at
// DELTA_CENTRE + o - b: 0 within the threshold, else diff·percent / 100
// held to ±256, which clamps o + change to 0..255 exactly as the full value.
constexpr int DELTA_CENTRE = 255;
// With percent 150 and threshold 3, a difference of 10 gives 15, -5 gives -7 because the division
// truncates towards zero, and 3 gives 0. The 511 entries cover every difference of two bytes, so
// lookups need no range test.
std::array<std::int32_t, 511> unsharp_deltas(std::int32_t percent, std::int32_t threshold) {
  std::array<std::int32_t, 511> t{};
  for (int d = -255; d <= 255; ++d) {
    if ((d < 0 ? -d : d) <= threshold) continue;
    const std::int64_t v = std::int64_t{d} * percent / 100;
    t[static_cast<std::size_t>(d + DELTA_CENTRE)] =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -256, 256));
  }
  return t;
}

// With that table, o = 100 and b = 90 read entry 265, which holds 15, and the result is 115.
inline std::uint8_t apply_delta(const std::int32_t* delta, std::uint8_t o, std::uint8_t b) {
  return static_cast<std::uint8_t>(
      std::clamp(o + delta[DELTA_CENTRE + int{o} - int{b}], 0, 255));
}

// apply_delta over [i, n), eight samples per step where the processor has
// 256-bit vectors; returns where it stopped.
[[gnu::target("avx2")]] std::size_t apply_deltas_wide(const std::uint8_t* o, const std::uint8_t* b,
                                                      std::uint8_t* out, std::size_t n,
                                                      const std::int32_t* delta) {
  const __m256i centre = _mm256_set1_epi32(DELTA_CENTRE);
  const __m256i top = _mm256_set1_epi32(255);
  std::size_t i = 0;
  // Each step loads its eight bytes of o and b before it stores, so out may be the same buffer as
  // b. Up to seven samples are left for the caller.
  for (; i + 8 <= n; i += 8) {
    const __m256i ov = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(o + i)));
    const __m256i bv = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i)));
    const __m256i d = _mm256_i32gather_epi32(delta, _mm256_add_epi32(_mm256_sub_epi32(ov, bv), centre), 4);
    const __m256i v = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(ov, d), _mm256_setzero_si256()), top);
    // 0..255 in every lane: packing keeps it; the two halves' words join.
    const __m256i v16 = _mm256_packus_epi32(v, v);
    const __m256i v8 = _mm256_packus_epi16(v16, v16);
    // The pack instructions work within each 128-bit half, which leaves samples 0 to 3 in word 0
    // and samples 4 to 7 in word 4. The permutation brings the two words together for the
    // eight-byte store.
    const __m256i joined = _mm256_permutevar8x32_epi32(v8, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(joined));
  }
  return i;
}

// unsharp_sample over n samples (out may be b). Large images take the
// change for each difference from a small table, on the pool's bands.
void unsharp_samples(const std::uint8_t* o, const std::uint8_t* b, std::uint8_t* out,
                     std::size_t n, std::int32_t percent, std::int32_t threshold) {
  constexpr std::size_t TABLE_PAYS = std::size_t{1} << 18;
  if (n < TABLE_PAYS) {
    for (std::size_t i = 0; i < n; ++i) out[i] = unsharp_sample(o[i], b[i], percent, threshold);
    return;
  }
  const auto table = unsharp_deltas(percent, threshold);
  const std::int32_t* delta = table.data();
  // apply_deltas_wide is compiled for AVX2 whatever the build targets, so the processor must be
  // asked before it is called.
  const bool wide = __builtin_cpu_supports("avx2");
  parallel::for_each_band(n, std::size_t{1} << 16, [&](std::size_t a, std::size_t e) {
    // The wide loop counts from the start of the band, hence the added a. The scalar loop then
    // finishes the band, or does all of it without AVX2.
    std::size_t i = wide ? a + apply_deltas_wide(o + a, b + a, out + a, e - a, delta) : a;
    for (; i < e; ++i) out[i] = apply_delta(delta, o[i], b[i]);
  });
}

}  // namespace

Result<Image> unsharp_mask(const Image& image, float radius, std::int32_t percent,
                           std::int32_t threshold) {
  if (auto v = validate_filter(image, "UnsharpMask"); !v) return fail(std::move(v.error()));
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  const bool simd = simd_preferred(image);
  auto px = materialized_shared_for_ops(image);
  if (!px) return fail(std::move(px.error()));
  // The blur is pushed onto the image's own chain and materialized separately, so px keeps the
  // unblurred samples that the difference needs.
  auto blurred_px = materialize(image.push_op(op::GaussianBlur{.radius = radius}));
  if (!blurred_px) return fail(std::move(blurred_px.error()));
  // The source is only read: its shared pixels serve unless they need an
  // 8-bit copy.
  auto source_copy = compute::pool_cpu::ops::filter::eight_bit_copy(**px);
  if (!source_copy) return fail(std::move(source_copy.error()));
  // Points into source_copy or px, so both must stay alive and unmoved until the blend is done.
  const DynamicImage* source = *source_copy ? &**source_copy : &**px;
  auto blurred_copy = compute::pool_cpu::ops::filter::eight_bit_copy(*blurred_px);
  if (!blurred_copy) return fail(std::move(blurred_copy.error()));
  DynamicImage blurred = *blurred_copy ? std::move(**blurred_copy) : std::move(*blurred_px);
  const auto [w, h] = source->dimensions();
  const unsigned c = static_cast<unsigned>(source->channels());
  auto dims = CheckedDims::create(w, h, static_cast<std::uint8_t>(c));
  if (!dims) return fail(std::move(dims.error()));
  const auto o = source->as_bytes();
  auto in_place = blurred.as_bytes_mut();
  // When the sizes agree the blurred buffer becomes the result, which saves an allocation.
  // Otherwise the code below blends into a new buffer.
  if (in_place && o.size() == in_place->size() && o.size() == dims->byte_len) {
    const bool rgb = *mode == Mode::RGB && source->variant() == raster::DynamicVariant::ImageRgb8 &&
                     blurred.variant() == raster::DynamicVariant::ImageRgb8;
    // The special kernel is for percent 150 on RGB bytes with SIMD preferred. If it returns false,
    // the general path does the blend.
    if (!(rgb && percent == 150 && simd &&
          compute::pool_cpu::simd_unsharp_blend_rgb_150(o, *in_place, threshold))) {
      std::uint8_t* b = in_place->data();
      unsharp_samples(o.data(), b, b, o.size(), percent, threshold);
    }
    return Image::from_dynamic(std::move(blurred), *mode);
  }
  auto out = dims->alloc_buffer();
  if (!out) return fail(std::move(out.error()));
  const auto b = blurred.as_bytes();
  // The shortest of the three lengths bounds the loop, so a mismatch between source and blur
  // cannot run past a buffer.
  const std::size_t n = std::min({out->size(), o.size(), b.size()});
  unsharp_samples(o.data(), b.data(), out->data(), n, percent, threshold);
  auto result = image_utils::raw_bytes_to_image_with_empty(w, h, std::move(*out), c, false);
  if (!result) return fail(std::move(result.error()));
  return Image::from_dynamic(std::move(*result));
}

}  // namespace quarne::ops::filter
