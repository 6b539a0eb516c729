/*
 * Builds the per-axis resampling tables for a GPU resize and flattens them into 32-bit words that
 * a shader can read. A table comes from the resample library or from a one-tap nearest
 * construction, passes a counting step that doubles as validation, and is then encoded as three
 * header words per output position followed by the weights. Fixed-point weights take one word and
 * double weights take four. The append functions place the horizontal words and then the vertical
 * words in an arena and return their byte ranges. No state is kept between calls, and errors
 * travel back through Result.
 */
#include "quarne/compute/pool_gpu/resize_coeffs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "common/checked.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/resample/resize.h"

namespace quarne::compute::pool_gpu {

namespace {

// First value that no longer fits a 32-bit word, so the range tests against it use >=.
constexpr std::uint64_t WORD_LIMIT = std::uint64_t{1} << 32;
// The weight 1.0 in the fixed-point scale of the resample tables, which lets one-tap tables go
// through the same encoder as filtered ones.
constexpr std::int64_t ONE_FIXED = std::int64_t{1} << resample::PRECISION_BITS;

ZudError value_error(const char* text) { return ZudError::value(text); }
ZudError internal_error(const char* text) { return ZudError::internal(text); }

// A table with weight 1.0 at each given source index.
FilterCoeffs one_tap_table(const std::vector<std::uint32_t>& indices) {
  // Row i owns exactly weight i. Indices {0, 2} give first_tap {0, 2}, tap_count {1, 1},
  // weight_offset {0, 1} and two weights of ONE_FIXED.
  FilterCoeffs c;
  const std::size_t n = indices.size();
  c.first_tap.assign(indices.begin(), indices.end());
  c.tap_count.assign(n, 1);
  c.weight_offset.resize(n);
  for (std::size_t i = 0; i < n; ++i) c.weight_offset[i] = i;
  c.weights.assign(n, ONE_FIXED);
  return c;
}

// Zero (either sign) or a finite normal double: what the shaders decode.
bool encodable_f64(double w) { return w == 0.0 || std::isnormal(w); }

}  // namespace

// Appends four words: low significand, high significand, exponent and sign, so that the value is
// significand * 2^exponent, negated when the sign word is 1. The weight must be zero or normal,
// because the implicit leading bit is set unconditionally; callers test this first. For 1.0 the
// words are 0, 0x00100000, 0xFFFFFFCC (-52) and 0.
void push_f64_weight(CoeffWords& out, double w) {
  // Zero has no leading one bit, so it needs its own form; -0.0 also lands here and loses its
  // sign.
  if (w == 0.0) {
    out.insert(out.end(), {0, 0, 0, 0});
    return;
  }
  const auto bits = std::bit_cast<std::uint64_t>(w);
  const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  // 1075 is the exponent bias 1023 plus the 52 fraction bits, since the significand is stored as
  // an integer and not as 1.x.
  const auto exponent = static_cast<std::int32_t>((bits >> 52) & 0x7FF) - 1075;
  out.insert(out.end(), {static_cast<std::uint32_t>(significand),
                         static_cast<std::uint32_t>(significand >> 32),
                         static_cast<std::uint32_t>(exponent),
                         static_cast<std::uint32_t>(bits >> 63)});
}

namespace {

// The fixed tables of one boxed axis: nearest samples, other filters weigh.
Result<FilterCoeffs> boxed_axis(std::uint32_t out, std::uint32_t in, double start, double end,
                                ResampleFilter filter) {
  if (filter == ResampleFilter::Nearest) return gpu_fit_nearest_coefficients(out, in, start, end);
  const resample::FilterSpec shape = resample::filter_spec(filter);
  return resample::precompute_coeffs_boxed(out, in, shape.kernel, start, end, shape.support);
}

// Pairs widths with the x edges for the horizontal table and heights with the y edges for the
// vertical one. The first axis that fails ends the call with its error.
Result<AxisTables> boxed_tables(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w,
                                std::uint32_t dst_h, double x0, double y0, double x1, double y1,
                                ResampleFilter filter) {
  auto h = boxed_axis(dst_w, src_w, x0, x1, filter);
  if (!h) return fail(std::move(h.error()));
  auto v = boxed_axis(dst_h, src_h, y0, y1, filter);
  if (!v) return fail(std::move(v.error()));
  return AxisTables{std::move(*h), std::move(*v)};
}

// Rounds to single precision and widens again, so later double arithmetic starts from the float
// value.
double via_f32(double v) { return static_cast<double>(static_cast<float>(v)); }

}  // namespace

// Builds the table for one whole axis, without a crop box. centred_nearest matters only for the
// Nearest filter. A zero size with Nearest yields an empty table behind a non-null pointer, not an
// error.
Result<SharedCoeffs> gpu_resize_coefficients(std::uint32_t out_size, std::uint32_t in_size,
                                             ResampleFilter filter, bool centred_nearest) {
  if (filter != ResampleFilter::Nearest)
    return resample::precompute_coeffs(out_size, in_size, filter);
  if (out_size == 0 || in_size == 0) return std::make_shared<const FilterCoeffs>();
  if (centred_nearest)
    return std::make_shared<const FilterCoeffs>(
        one_tap_table(resample::centred_nearest_indices(out_size, in_size)));
  // Source pixels per output pixel: 8 inputs to 4 outputs give a scale of 2.0, sampled from origin
  // 0.0.
  const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
  return std::make_shared<const FilterCoeffs>(
      one_tap_table(resample::nearest_indices(out_size, in_size, 0.0, scale)));
}

FilterCoeffs gpu_fit_nearest_coefficients(std::uint32_t out_size, std::uint32_t in_size,
                                          double start, double end) {
  if (out_size == 0 || in_size == 0) return {};
  // Both edges are narrowed before the subtraction, so the span is also rounded to float.
  // Subtracting in double first could shift the step slightly and pick a different source pixel
  // near a pixel border.
  const float lo = static_cast<float>(start), hi = static_cast<float>(end);
  const double step = static_cast<double>(hi - lo) / static_cast<double>(out_size);
  return one_tap_table(
      resample::nearest_indices(out_size, in_size, static_cast<double>(lo), step));
}

// Box edges are reduced to float precision for every filter here, whereas gpu_fit_coefficients
// hands its double edges on and only its nearest path narrows them.
Result<AxisTables> gpu_resize_boxed_coefficients(std::uint32_t src_w, std::uint32_t src_h,
                                                 std::uint32_t dst_w, std::uint32_t dst_h,
                                                 const FloatBox& box, ResampleFilter filter) {
  return boxed_tables(src_w, src_h, dst_w, dst_h, via_f32(box.left), via_f32(box.upper),
                      via_f32(box.right), via_f32(box.lower), filter);
}

// Crops the source to the target's aspect ratio, then builds tables for that box. An empty
// optional means the geometry is unusable (a zero size or a non-finite box); an error means that
// building a table failed. Source 400x200 to 100x100 with no bleed and centering 0.5 gives crop_w
// 200 and left 100, so the box runs from (100, 0) to (300, 200).
Result<std::optional<AxisTables>> gpu_fit_coefficients(std::uint32_t src_w, std::uint32_t src_h,
                                                       std::uint32_t dst_w, std::uint32_t dst_h,
                                                       ResampleFilter filter, double bleed,
                                                       double centering_x,
                                                       double centering_y) {
  if (src_w == 0 || src_h == 0 || dst_w == 0 || dst_h == 0) return std::nullopt;
  // Bleed is the fraction trimmed from each side. At 0.5 nothing would remain and live_h would be
  // zero in the division below, so values outside [0, 0.5), NaN included, count as 0.
  const double fraction = (bleed >= 0.0 && bleed < 0.5) ? bleed : 0.0;
  const double bleed_x = fraction * src_w, bleed_y = fraction * src_h;
  const double live_w = src_w - 2.0 * bleed_x, live_h = src_h - 2.0 * bleed_y;
  const double live_ratio = live_w / live_h;
  const double target_ratio = static_cast<double>(dst_w) / static_cast<double>(dst_h);
  double crop_w = live_w, crop_h = live_h;
  // Ratios that agree within 1e-10 keep the whole live area, so rounding noise does not shave a
  // sliver off one side.
  if (std::fabs(live_ratio - target_ratio) < 1e-10) {
  } else if (live_ratio >= target_ratio) {
    crop_w = target_ratio * live_h;
  } else {
    crop_h = live_w / target_ratio;
  }
  // Centering splits the leftover space: 0 keeps the left edge, 1 the right. A NaN passes through
  // clamp and is caught by the finite test below.
  const double left = bleed_x + std::clamp(centering_x, 0.0, 1.0) * (live_w - crop_w);
  const double top = bleed_y + std::clamp(centering_y, 0.0, 1.0) * (live_h - crop_h);
  // The float test matters because a finite double can become infinite when the nearest path
  // narrows it.
  for (double v : {left, top, crop_w, crop_h})
    if (!std::isfinite(v) || !std::isfinite(static_cast<float>(v))) return std::nullopt;
  auto t = boxed_tables(src_w, src_h, dst_w, dst_h, left, top, left + crop_w, top + crop_h,
                        filter);
  if (!t) return fail(std::move(t.error()));
  return std::optional<AxisTables>(std::move(*t));
}

// Returns 3 * rows + weights, but only after proving that the table can be encoded and summed in
// 32-bit signed arithmetic. Two rows of three weights each give 12 words; an empty table gives 0.
Result<std::uint64_t> resize_coeff_word_count(const FilterCoeffs& c) {
  const std::size_t n = c.first_tap.size();
  const std::size_t W = c.weights.size();
  if (c.tap_count.size() != n || c.weight_offset.size() != n)
    return fail(internal_error("GPU resize coefficient table shape is invalid"));
  // Each row's slice must lie inside the weights array; the checked addition keeps a huge offset
  // from wrapping round to a small end.
  for (std::size_t i = 0; i < n; ++i) {
    const auto end = common::checked_add(c.weight_offset[i], c.tap_count[i]);
    if (!end || *end > W) return fail(internal_error("GPU resize coefficient table shape is invalid"));
  }
  for (std::size_t i = 0; i < n; ++i)
    if (c.first_tap[i] >= WORD_LIMIT || c.tap_count[i] >= WORD_LIMIT ||
        c.weight_offset[i] >= WORD_LIMIT)
      return fail(value_error("GPU resize coefficient metadata exceeds shader limits"));
  for (std::int64_t w : c.weights)
    if (w < std::numeric_limits<std::int32_t>::min() || w > std::numeric_limits<std::int32_t>::max())
      return fail(value_error("GPU resize coefficient exceeds signed shader limits"));
  for (std::size_t i = 0; i < n; ++i) {
    const auto end = common::checked_add(c.weight_offset[i], c.tap_count[i]);
    if (!end || *end > W) return fail(internal_error("GPU resize coefficient slice is invalid"));
    // Absolute values are summed because negative weights could otherwise cancel out and hide how
    // large a partial sum may get.
    std::int64_t sum = 0;
    for (std::size_t k = c.weight_offset[i]; k < *end; ++k) {
      const std::int64_t w = c.weights[k];
      if (w == std::numeric_limits<std::int64_t>::min())
        return fail(value_error("GPU resize coefficient magnitude overflow"));
      if (__builtin_add_overflow(sum, w < 0 ? -w : w, &sum))
        return fail(value_error("GPU resize coefficient sum overflow"));
    }
    // Worst case for one row: every sample at 255, plus a fixed addend of 2,097,152. The result
    // must stay below 2^31, so an absolute weight sum of 8,413,280 passes and 8,413,281 fails.
    std::int64_t bound = 0;
    if (__builtin_mul_overflow(sum, std::int64_t{255}, &bound) ||
        __builtin_add_overflow(bound, std::int64_t{2'097'152}, &bound))
      return fail(value_error("GPU resize accumulator overflow"));
    if (bound >= (std::int64_t{1} << 31))
      return fail(value_error("GPU resize accumulator exceeds signed shader limits"));
  }
  std::uint64_t words = 0;
  if (__builtin_mul_overflow(std::uint64_t{n}, std::uint64_t{3}, &words) ||
      __builtin_add_overflow(words, std::uint64_t{W}, &words))
    return fail(value_error("GPU resize coefficient arena size overflow"));
  return words;
}

// Weight offsets are written as indices counted from the first weight, not from the start of the
// buffer, so a reader must add the 3 * rows header words.
Result<CoeffWords> encode_resize_coeffs(const FilterCoeffs& c) {
  auto count = resize_coeff_word_count(c);
  if (!count) return fail(std::move(count.error()));
  CoeffWords out;
  out.reserve(*count);
  const std::size_t n =
      std::min({c.first_tap.size(), c.tap_count.size(), c.weight_offset.size()});
  for (std::size_t i = 0; i < n; ++i) {
    if (c.first_tap[i] >= WORD_LIMIT)
      return fail(value_error("GPU resize coefficient xmin exceeds shader limits"));
    if (c.tap_count[i] >= WORD_LIMIT)
      return fail(value_error("GPU resize coefficient count exceeds shader limits"));
    if (c.weight_offset[i] >= WORD_LIMIT)
      return fail(value_error("GPU resize coefficient offset exceeds shader limits"));
    out.insert(out.end(), {static_cast<std::uint32_t>(c.first_tap[i]),
                           static_cast<std::uint32_t>(c.tap_count[i]),
                           static_cast<std::uint32_t>(c.weight_offset[i])});
  }
  // Narrowing to int32 is exact after the count's range test, and the unsigned cast keeps the
  // two's complement bits: -1 becomes 0xFFFFFFFF.
  for (std::int64_t w : c.weights)
    out.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(w)));
  return out;
}

// Returns 3 * rows + 4 * taps, so two rows of three taps need 30 words. Weights here are nested
// per row, so each tap count must equal its row's length. Infinities, NaN and subnormals are
// refused because push_f64_weight cannot represent them.
Result<std::uint64_t> resize_coeff_word_count_f64(const FilterCoeffsF64& c) {
  const std::size_t n = c.first_tap.size();
  if (c.tap_count.size() != n || c.weights.size() != n)
    return fail(internal_error("GPU f64 resize coefficient table shape is invalid"));
  for (std::size_t i = 0; i < n; ++i)
    if (c.tap_count[i] != c.weights[i].size())
      return fail(internal_error("GPU f64 resize coefficient table shape is invalid"));
  for (std::size_t x : c.first_tap)
    if (x >= WORD_LIMIT) return fail(value_error("GPU resize coefficient xmin exceeds shader limits"));
  std::uint64_t taps = 0;
  for (const auto& ws : c.weights) {
    for (double w : ws)
      if (!encodable_f64(w))
        return fail(value_error("GPU resize f64 coefficient is not a finite normal value"));
    if (__builtin_add_overflow(taps, std::uint64_t{ws.size()}, &taps))
      return fail(value_error("GPU resize coefficient arena size overflow"));
  }
  std::uint64_t weight_words = 0, words = 0;
  if (__builtin_mul_overflow(taps, std::uint64_t{4}, &weight_words) ||
      __builtin_mul_overflow(std::uint64_t{n}, std::uint64_t{3}, &words) ||
      __builtin_add_overflow(words, weight_words, &words))
    return fail(value_error("GPU resize coefficient arena size overflow"));
  return words;
}

Result<CoeffWords> encode_resize_coeffs_f64(const FilterCoeffsF64& c) {
  auto count = resize_coeff_word_count_f64(c);
  if (!count) return fail(std::move(count.error()));
  CoeffWords out;
  out.reserve(*count);
  // Counts words from the first weight, four per tap: rows of 3 and 2 taps get offsets 0 and 12.
  // This holds only while the weights are written in the same row order as the headers.
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < c.first_tap.size(); ++i) {
    if (c.tap_count[i] >= WORD_LIMIT)
      return fail(value_error("GPU resize coefficient count exceeds shader limits"));
    if (offset >= WORD_LIMIT)
      return fail(value_error("GPU resize coefficient offset exceeds shader limits"));
    out.insert(out.end(), {static_cast<std::uint32_t>(c.first_tap[i]),
                           static_cast<std::uint32_t>(c.tap_count[i]),
                           static_cast<std::uint32_t>(offset)});
    offset += 4 * std::uint64_t{c.tap_count[i]};  // bounded by the counted size
  }
  for (const auto& ws : c.weights)
    for (double w : ws) {
      if (!encodable_f64(w))
        return fail(value_error("GPU resize f64 coefficient is not a finite normal value"));
      push_f64_weight(out, w);
    }
  return out;
}

// Encodes an exact integer reduction whose weights are all equal by storing one shared weight
// instead of one per tap. It requires in_size to be a multiple of out_size with at least 8,388,608
// inputs per output. Sizes 16,777,216 to 2 give rows {0, 8388608, 0} and {8388608, 8388608, 0},
// then four words for 2^-23.
Result<CoeffWords> encode_resize_compact_box_axis(std::uint32_t in_size, std::uint32_t out_size) {
  if (out_size == 0 || in_size % out_size != 0 || in_size / out_size < 8'388'608)
    return fail(internal_error("GPU compact Box coefficient geometry is invalid"));
  const std::uint64_t b = in_size / out_size;
  const double weight = 1.0 / static_cast<double>(b);
  if (!std::isnormal(weight))
    return fail(value_error("GPU compact Box coefficient is not a finite normal value"));
  CoeffWords out;
  out.reserve(3 * std::size_t{out_size} + 4);
  for (std::uint64_t g = 0; g < out_size; ++g) {
    const std::uint64_t first = g * b;
    if (first >= WORD_LIMIT) return fail(value_error("GPU compact Box offset exceeds shader limits"));
    // The offset is 0 in every row because all rows point to the single weight at the end. A
    // reader must not step through weights by tap here.
    out.insert(out.end(), {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(b), 0});
  }
  push_f64_weight(out, weight);
  return out;
}

CoeffRanges append_resize_coeff_word_ranges(WordArena& arena, std::uint64_t base_word,
                                            std::span<const std::uint32_t> h,
                                            std::span<const std::uint32_t> v,
                                            std::uint64_t alignment) {
  const ArenaSlice hs = append_arena_slice(arena, h, alignment);
  const ArenaSlice vs = append_arena_slice(arena, v, alignment);
  // base_word counts 32-bit words while the returned ranges are in bytes, hence the factor of 4.
  const std::uint64_t base = 4 * base_word;
  return {base + hs.offset, hs.length, base + vs.offset, vs.length};
}

// Both axes are encoded before anything is appended, so a table that fails validation leaves the
// arena unchanged.
Result<CoeffRanges> append_resize_coeff_ranges(WordArena& arena, std::uint64_t base_word,
                                               const FilterCoeffs& h, const FilterCoeffs& v,
                                               std::uint64_t alignment) {
  auto hw = encode_resize_coeffs(h);
  if (!hw) return fail(std::move(hw.error()));
  auto vw = encode_resize_coeffs(v);
  if (!vw) return fail(std::move(vw.error()));
  return append_resize_coeff_word_ranges(arena, base_word, *hw, *vw, alignment);
}

Result<CoeffRanges> append_resize_f64_coeff_ranges(WordArena& arena, std::uint64_t base_word,
                                                   const FilterCoeffsF64& h,
                                                   const FilterCoeffsF64& v,
                                                   std::uint64_t alignment) {
  auto hw = encode_resize_coeffs_f64(h);
  if (!hw) return fail(std::move(hw.error()));
  auto vw = encode_resize_coeffs_f64(v);
  if (!vw) return fail(std::move(vw.error()));
  return append_resize_coeff_word_ranges(arena, base_word, *hw, *vw, alignment);
}

// True when a row has more than 16,384 taps or when the encoded table, padded to 256 bytes,
// exceeds 134,217,728 bytes. It is also true when the count fails, so true does not show that the
// table can be encoded.
bool gpu_f_resize_coefficients_need_tiles(const FilterCoeffsF64& c) {
  for (std::size_t t : c.tap_count)
    if (t > 16'384) return true;
  const auto words = resize_coeff_word_count_f64(c);
  // The limit keeps 4 * words from overflowing 64 bits below.
  if (!words || *words >= (std::uint64_t{1} << 62)) return true;
  // An empty table counts as one byte and so pads to 256. With one tap per row (28 bytes),
  // 4,793,490 rows still fit and one more does not.
  const std::uint64_t bytes = std::max<std::uint64_t>(4 * *words, 1);
  const std::uint64_t padded = (bytes + 255) / 256 * 256;
  return padded > 134'217'728;
}

// A known mode decides before mode_code does; only LAB or an absent mode falls through to the
// alpha test on the code. Nearest never needs premultiplying, since it copies single samples and
// blends nothing.
bool gpu_resize_should_premultiply(std::uint32_t mode_code, std::optional<Mode> mode,
                                   ResampleFilter filter) {
  if (filter == ResampleFilter::Nearest) return false;
  if (mode) {
    const auto m = mode;
    if (mode_in(m, {Mode::LA, Mode::RGBA})) return true;
    // Every other mode but "LAB" filters its samples as they are: "La" and
    // "RGBa" hold premultiplied samples, which the CPU filters as they are.
    if (m && *m != Mode::LAB) return false;
  }
  return gpu_mode_has_alpha(mode_code);
}

// Builds both axis tables and runs the counting checks on them, then discards everything, so it
// costs as much as computing the coefficients.
bool gpu_resize_coefficients_are_safe(ResampleFilter filter, std::uint32_t src_w,
                                      std::uint32_t src_h, std::uint32_t dst_w,
                                      std::uint32_t dst_h) {
  // Tested first because an empty table passes the count with 0 words and would be reported as
  // usable.
  if (dst_w == 0 || dst_h == 0) return false;
  const auto h = gpu_resize_coefficients(dst_w, src_w, filter);
  if (!h || !resize_coeff_word_count(**h)) return false;
  const auto v = gpu_resize_coefficients(dst_h, src_h, filter);
  return v && resize_coeff_word_count(**v).has_value();
}

}  // namespace quarne::compute::pool_gpu
