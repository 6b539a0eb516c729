#include "quarne/compute/pool_simd/resize_convolution.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <hwy/highway.h>

#include "quarne/compute/pool_simd/alpha_lanes.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/resize_horizontal.h"
#include "quarne/compute/telemetry.h"
#include "quarne/resample/boxed.h"
#include "quarne/resample/passes.h"
#include "quarne/resample/resize.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using raster::DynamicImage;
using resample::FilterCoeffs;
using Bytes = std::span<const std::uint8_t>;

namespace {

using D8 = hn::Full128<std::uint8_t>;
using D16 = hn::Full128<std::uint16_t>;
using DI16 = hn::Full128<std::int16_t>;
using DI32 = hn::Full128<std::int32_t>;

constexpr int SPLIT = 11;
constexpr std::int64_t SPLIT_LIMIT = std::int64_t{1} << 26;

struct Window {
  const std::int64_t* weights = nullptr;
  std::size_t taps = 0;
  std::size_t first_row = 0;
};

// Window y of the vertical coefficients, whole inside the weights and the
// intermediate's rows (src_h of them, source rows first_row on), with
// buffers of the sizes the pass expects.
std::optional<Window> vertical_window(Bytes inter, std::uint32_t out_w, std::uint32_t src_h,
                                      std::uint8_t c, const FilterCoeffs& k, std::uint32_t y,
                                      std::size_t dst_len, std::uint64_t first_row) {
  const std::uint64_t row = std::uint64_t{out_w} * c;
  if (c < 1 || c > 4 || src_h == 0 || y >= k.tap_count.size() || y >= k.first_tap.size() ||
      y >= k.weight_offset.size() || dst_len != row || inter.size() / src_h != row ||
      inter.size() % src_h != 0)
    return std::nullopt;
  const std::size_t off = k.weight_offset[y], n = k.tap_count[y];
  if (k.first_tap[y] < first_row) return std::nullopt;
  const std::uint64_t r0 = k.first_tap[y] - first_row;
  if (off > k.weights.size() || n > k.weights.size() - off || r0 > src_h || n > src_h - r0)
    return std::nullopt;
  return Window{k.weights.data() + off, n, static_cast<std::size_t>(r0)};
}

// Bytes [from, to) of the row by exact 64-bit sums; low32 takes each weight
// as the vector lanes do.
template <bool LOW32>
void vertical_bytes64(Bytes inter, std::size_t row, const Window& win, std::size_t from,
                      std::size_t to, std::uint8_t* out) {
  constexpr std::size_t CHUNK = 64;
  for (std::size_t i = from; i < to; i += CHUNK) {
    const std::size_t m = std::min(CHUNK, to - i);
    std::int64_t acc[CHUNK] = {};
    for (std::size_t t = 0; t < win.taps; ++t) {
      const std::int64_t w = LOW32 ? low32(win.weights[t]) : win.weights[t];
      const std::uint8_t* r = inter.data() + (win.first_row + t) * row + i;
      for (std::size_t j = 0; j < m; ++j) acc[j] += w * r[j];
    }
    for (std::size_t j = 0; j < m; ++j) out[i + j] = clip_fixed(acc[j]);
  }
}

// Bytes [0, 16 × floor(row / 16)) by pairs of taps: the bytes of two rows
// interleaved into 16-bit lane pairs, multiplied by the weight pair and added
// pairwise into 32-bit lanes, weights split as hi × 2^11 + lo (the sum of
// the two is exact modulo 2^32 and the bound keeps S within 32 bits).
// The 16-bit hi and lo weight pairs of taps t and t + 1 (0 past the window).
struct WeightPair {
  hn::Vec128<std::int16_t> hi, lo;
};
WeightPair weight_pair(const Window& win, std::size_t t) {
  const DI16 di16;
  const DI32 d32;
  const std::int32_t w0 = low32(win.weights[t]);
  const std::int32_t w1 = t + 1 < win.taps ? low32(win.weights[t + 1]) : 0;
  auto pair = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint16_t>(a) |
                                     (std::uint32_t{static_cast<std::uint16_t>(b)} << 16));
  };
  constexpr std::int32_t MASK = (1 << SPLIT) - 1;
  return {hn::BitCast(di16, hn::Set(d32, pair(w0 >> SPLIT, w1 >> SPLIT))),
          hn::BitCast(di16, hn::Set(d32, pair(w0 & MASK, w1 & MASK)))};
}

// Bytes [0, 16 × floor(row / 16)) by pairs of taps: the bytes of two rows
// interleaved into 16-bit lane pairs, multiplied by the weight pair and added
// pairwise into 32-bit lanes, weights split as hi × 2^11 + lo (the sum of
// the two is exact modulo 2^32 and the bound keeps S within 32 bits). A
// window without taps is left to the 64-bit sums whole.
[[gnu::always_inline]] inline std::size_t vertical_bytes32(Bytes inter, std::size_t row,
                                                            const Window& win, std::uint8_t* out) {
  const D8 d8;
  const DI16 di16;
  const DI32 d32;
  const std::size_t pairs = (win.taps + 1) / 2;
  // The weights of most windows, split once a row.
  constexpr std::size_t KEPT = 64;
  WeightPair kept[KEPT];
  for (std::size_t p = 0; p < std::min(pairs, KEPT); ++p) kept[p] = weight_pair(win, 2 * p);
  std::size_t i = 0;
  using V32 = hn::Vec128<std::int32_t>;
  // Named accumulators stay in registers; the second of each pair is the
  // odd half Highway may keep apart (none on x86).
  auto madd = [&](V32& sum, V32& odd, hn::Vec128<std::int16_t> v, hn::Vec128<std::int16_t> w) {
    sum = hn::ReorderWidenMulAccumulate(d32, v, w, sum, odd);
  };
  auto finish = [&](V32 hi, V32 hi_odd, V32 lo, V32 lo_odd) {
    return hn::ShiftRight<22>(hn::Add(hn::ShiftLeft<SPLIT>(hn::RearrangeToOddPlusEven(hi, hi_odd)),
                                      hn::RearrangeToOddPlusEven(lo, lo_odd)));
  };
  auto pmadd = [](hn::Vec128<std::int16_t> x, hn::Vec128<std::int16_t> w) {
    return V32{_mm_madd_epi16(x.raw, w.raw)};
  };
  const auto half_hi = hn::Set(d32, 1 << (21 - SPLIT));
  const auto zero8 = hn::Zero(d8);
  if (pairs == 0) return 0;
  for (; i + 16 <= row; i += 16) {
    const std::uint8_t* r = inter.data() + win.first_row * row + i;
    // The 16-bit lanes of pair p: bytes of its two rows interleaved, widened
    // by interleaving with zero bytes.
    auto widen = [&](std::size_t p, hn::Vec128<std::int16_t> (&v)[4]) {
      const auto a = hn::LoadU(d8, r);
      const auto b = 2 * p + 1 < win.taps ? hn::LoadU(d8, r + row) : hn::Zero(d8);
      const auto lo_bytes = hn::InterleaveLower(d8, a, b), hi_bytes = hn::InterleaveUpper(d8, a, b);
      v[0] = hn::BitCast(di16, hn::InterleaveLower(d8, lo_bytes, zero8));
      v[1] = hn::BitCast(di16, hn::InterleaveUpper(d8, lo_bytes, zero8));
      v[2] = hn::BitCast(di16, hn::InterleaveLower(d8, hi_bytes, zero8));
      v[3] = hn::BitCast(di16, hn::InterleaveUpper(d8, hi_bytes, zero8));
    };
    // The first pair's products start the sums; the rounding half joins the
    // hi sums as 2^(21 - SPLIT), which the shift by SPLIT makes 2^21.
    hn::Vec128<std::int16_t> v[4];
    widen(0, v);
    V32 h0 = hn::Add(pmadd(v[0], kept[0].hi), half_hi);
    V32 h1 = hn::Add(pmadd(v[1], kept[0].hi), half_hi);
    V32 h2 = hn::Add(pmadd(v[2], kept[0].hi), half_hi);
    V32 h3 = hn::Add(pmadd(v[3], kept[0].hi), half_hi);
    V32 l0 = pmadd(v[0], kept[0].lo);
    V32 l1 = pmadd(v[1], kept[0].lo);
    V32 l2 = pmadd(v[2], kept[0].lo);
    V32 l3 = pmadd(v[3], kept[0].lo);
    const V32 z = hn::Zero(d32);
    V32 ho0 = z, ho1 = z, ho2 = z, ho3 = z, lo0 = z, lo1 = z, lo2 = z, lo3 = z;
    r += 2 * row;
    for (std::size_t p = 1; p < pairs; ++p, r += 2 * row) {
      const WeightPair w = p < KEPT ? kept[p] : weight_pair(win, 2 * p);
      widen(p, v);
      madd(h0, ho0, v[0], w.hi);
      madd(h1, ho1, v[1], w.hi);
      madd(h2, ho2, v[2], w.hi);
      madd(h3, ho3, v[3], w.hi);
      madd(l0, lo0, v[0], w.lo);
      madd(l1, lo1, v[1], w.lo);
      madd(l2, lo2, v[2], w.lo);
      madd(l3, lo3, v[3], w.lo);
    }
    // |S| / 2^22 fits 16 bits; saturating to bytes is the clamp to 0 ... 255.
    // (Two full vectors demote in lane order on 128-bit vectors.)
    const auto s01 = hn::ReorderDemote2To(di16, finish(h0, ho0, l0, lo0), finish(h1, ho1, l1, lo1));
    const auto s23 = hn::ReorderDemote2To(di16, finish(h2, ho2, l2, lo2), finish(h3, ho3, l3, lo3));
    hn::StoreU(hn::Vec128<std::uint8_t>{_mm_packus_epi16(s01.raw, s23.raw)}, d8, out + i);
  }
  return i;
}

Counter sat_mul(Counter a, Counter b) {
  Counter r;
  return __builtin_mul_overflow(a, b, &r) ? ~Counter{0} : r;
}

bool split_exact(const Window& win) {
  for (std::size_t t = 0; t < win.taps; ++t)
    if (win.weights[t] < -SPLIT_LIMIT || win.weights[t] >= SPLIT_LIMIT) return false;
  return true;
}

void unpremultiply(std::span<std::uint8_t> dst, std::uint8_t c, bool premultiply) {
  if (!premultiply || c < 2) return;
  if (c == 4) unpremultiply_rgba_row(dst.data(), dst.size() / 4);
  else resample::unpremultiply_row(dst.data(), dst.size(), c);
}

bool i32_row(Bytes inter, std::uint32_t out_w, std::uint32_t src_h, std::uint8_t c,
             const FilterCoeffs& k, std::uint32_t y, std::span<std::uint8_t> dst,
             bool premultiply, std::uint64_t first_row) {
  const auto win = vertical_window(inter, out_w, src_h, c, k, y, dst.size(), first_row);
  if (!win || !split_exact(*win)) return false;
  const std::size_t row = dst.size();
  const std::size_t done = chosen_build<vertical_bytes32>(inter, row, *win, dst.data());
  vertical_bytes64<true>(inter, row, *win, done, row, dst.data());
  unpremultiply(dst, c, premultiply);
  return true;
}

// The horizontal pass takes source rows in pairs, which share the weights.
constexpr std::uint64_t ROW_PAIR = 2;
// Rows of intermediate the vertical pass keeps beyond its widest window, in
// bytes: enough to stay in the second-level cache.
constexpr std::uint64_t WINDOW_BYTES = 256 << 10;

// Walks n rows: one by one (the first failure ends it) below the threshold,
// else every row and the failure reported after the last.
template <class Row>
bool walk_rows(std::uint64_t n, std::uint64_t pixels, std::uint64_t threshold, Row row) {
  if (pixels < threshold) {
    for (std::uint64_t y = 0; y < n; ++y)
      if (!row(y)) return false;
    return true;
  }
  bool ok = true;
  for (std::uint64_t y = 0; y < n; ++y) ok = row(y) && ok;
  return ok;
}

// How rows of the source become rows of intermediate: `rows` source rows of
// in_row bytes resampled to w pixels by the horizontal plan, or taken as they
// stand where there is none; with premultiply the colour is weighted by alpha
// first (in the scratch rows).
struct RowSource {
  Bytes src;
  std::uint64_t rows = 0, in_row = 0;
  std::uint32_t w = 0;
  std::uint8_t c = 0;
  const FilterCoeffs* xk = nullptr;
  const ResizeHorizontalPlan* plan = nullptr;
  bool premultiply = false, narrow = false;

  std::uint64_t out_row() const { return std::uint64_t{w} * c; }

  // Source rows [first, first + n) into out (n intermediate rows).
  bool make(std::uint64_t first, std::uint64_t n, std::span<std::uint8_t> out,
            std::span<std::uint8_t> scratch) const {
    if (first > rows || n > rows - first || out.size() != n * out_row()) return false;
    const Bytes in = src.subspan(first * in_row, n * in_row);
    if (plan != nullptr)
      return resize_horizontal_convolution_rows(
          in, n, c, *xk, *plan, w, out, premultiply, narrow,
          premultiply ? scratch.first(in.size()) : std::span<std::uint8_t>());
    if (in.size() != out.size()) return false;
    if (premultiply) resample::premultiply_row(in, c, out);
    else std::copy(in.begin(), in.end(), out.begin());
    return true;
  }

  // Scratch for ROW_PAIR rows where make needs it; an error if it cannot be had.
  Result<raster::ByteSamples> scratch() const {
    if (!premultiply || plan == nullptr) return raster::ByteSamples();
    return raster::zeroed_bytes(ROW_PAIR * in_row);
  }
};

// Every source row once, in pairs, straight into dst (a pass with no
// vertical half).
bool horizontal_only(const RowSource& rs, std::uint64_t threshold, std::span<std::uint8_t> dst,
                     std::span<std::uint8_t> scratch) {
  const std::uint64_t out_row = rs.out_row();
  return walk_rows((rs.rows + ROW_PAIR - 1) / ROW_PAIR, std::uint64_t{rs.w} * rs.rows, threshold,
                   [&](std::uint64_t pair) {
                     const std::uint64_t y = pair * ROW_PAIR, n = std::min(ROW_PAIR, rs.rows - y);
                     return rs.make(y, n, dst.subspan(y * out_row, n * out_row), scratch);
                   });
}

// Both passes: the intermediate is a window of rows that moves down the
// source as the vertical pass needs them; rows it shares with the window
// before are moved to its front, the rest made into the space after them.
// An error where memory runs out; false for coefficients that break the
// passes' preconditions.
Result<bool> two_passes(const RowSource& rs, const FilterCoeffs& yk, std::uint32_t h,
                        bool vector_tail, std::uint64_t threshold, std::span<std::uint8_t> dst) {
  const std::uint64_t out_row = rs.out_row();
  std::uint64_t widest = 1;
  for (std::uint32_t y = 0; y < h && y < yk.tap_count.size(); ++y)
    widest = std::max<std::uint64_t>(widest, yk.tap_count[y]);
  const std::uint64_t capacity = std::min<std::uint64_t>(
      rs.rows, widest + std::max<std::uint64_t>(ROW_PAIR, WINDOW_BYTES / out_row));
  auto inter = raster::zeroed_bytes(capacity * out_row);
  if (!inter) return fail(inter.error());
  auto scratch = rs.scratch();
  if (!scratch) return fail(scratch.error());
  std::uint64_t lo = 0, hi = 0;  // the window holds rows [lo, hi)
  auto move_to = [&](std::uint64_t first) {
    if (first > lo && first < hi)
      std::memmove(inter->data(), inter->data() + (first - lo) * out_row, (hi - first) * out_row);
    else
      hi = first;
    lo = first;
  };
  auto reach = [&](std::uint64_t first, std::uint64_t n) {
    if (first > rs.rows || n > rs.rows - first || n > capacity) return false;
    if (first < lo || first + n > lo + capacity) move_to(first);
    while (hi < first + n) {
      // Rows are made in pairs: a pair the window has no room for moves it
      // down first.
      if (first > lo && hi + ROW_PAIR > lo + capacity && hi + ROW_PAIR <= rs.rows) move_to(first);
      const std::uint64_t k = std::min({ROW_PAIR, lo + capacity - hi, rs.rows - hi});
      if (!rs.make(hi, k, std::span(inter->data() + (hi - lo) * out_row, k * out_row), *scratch))
        return false;
      hi += k;
    }
    return true;
  };
  const Bytes mid(inter->data(), capacity * out_row);
  const auto rows = static_cast<std::uint32_t>(capacity);
  return walk_rows(h, std::uint64_t{rs.w} * h, threshold, [&](std::uint64_t y) {
    if (y >= yk.tap_count.size() || y >= yk.first_tap.size()) return false;
    if (!reach(yk.first_tap[y], yk.tap_count[y])) return false;
    const auto row = dst.subspan(y * out_row, out_row);
    const auto yy = static_cast<std::uint32_t>(y);
    return rs.narrow
               ? resize_vertical_cover_i32_vector_row(mid, rs.w, rows, rs.c, yk, yy, row,
                                                      rs.premultiply, lo)
               : resize_vertical_vector_row(mid, rs.w, rows, rs.c, yk, yy, row, rs.premultiply,
                                            vector_tail, lo);
  });
}

}  // namespace

bool resize_vertical_vector_row(Bytes inter, std::uint32_t out_w, std::uint32_t src_h,
                                std::uint8_t c, const FilterCoeffs& k, std::uint32_t y,
                                std::span<std::uint8_t> dst, bool premultiply, bool vector_tail,
                                std::uint64_t first_row) {
  const auto win = vertical_window(inter, out_w, src_h, c, k, y, dst.size(), first_row);
  if (!win) return false;
  const std::uint64_t covered = out_w < 8 || vector_tail ? out_w : out_w / 8 * 8;
  vertical_bytes64<true>(inter, dst.size(), *win, 0, covered * c, dst.data());
  vertical_bytes64<false>(inter, dst.size(), *win, covered * c, dst.size(), dst.data());
  unpremultiply(dst, c, premultiply);
  return true;
}

bool resize_vertical_cover_i32_vector_row(Bytes inter, std::uint32_t out_w, std::uint32_t src_h,
                                          std::uint8_t c, const FilterCoeffs& k, std::uint32_t y,
                                          std::span<std::uint8_t> dst, bool premultiply,
                                          std::uint64_t first_row) {
  if (c == 4)
    return resize_vertical_four_channel_i32_vector_row(inter, out_w, src_h, k, y, dst, premultiply,
                                                       first_row);
  if ((c == 2) != premultiply || c < 1 || c > 3) return false;
  return i32_row(inter, out_w, src_h, c, k, y, dst, premultiply, first_row);
}

bool resize_vertical_four_channel_i32_vector_row(Bytes inter, std::uint32_t out_w,
                                                 std::uint32_t src_h, const FilterCoeffs& k,
                                                 std::uint32_t y, std::span<std::uint8_t> dst,
                                                 bool premultiply, std::uint64_t first_row) {
  return i32_row(inter, out_w, src_h, 4, k, y, dst, premultiply, first_row);
}

Result<void> simd_resize_convolution_into(const DynamicImage& image, std::uint32_t w,
                                          std::uint32_t h, ResampleFilter filter, std::uint8_t c,
                                          bool premultiply, bool integer_pass,
                                          std::uint64_t threshold, bool vector_tail,
                                          std::span<std::uint8_t> dst) {
  const std::uint32_t W = image.width(), H = image.height();
  const auto inter_len = mul64(std::uint64_t{w} * H, c);
  const auto out_len = mul64(std::uint64_t{w} * h, c);
  if (!inter_len || !out_len) return fail(refusal("Resize"));
  if (dst.size() != *out_len)
    return fail(ZudError::internal("SIMD resize output window shape mismatch"));
  const auto src_len = mul64(std::uint64_t{W} * H, c);
  if (!src_len) return fail(refusal("Resize"));
  if (image_byte_length(image) != *src_len)
    return fail(ZudError::internal("SIMD resize source buffer shape mismatch"));
  if (w == 0 || h == 0 || c < 1 || c > 4) return fail(refusal("Resize"));

  auto xc = resample::precompute_coeffs(w, W, filter);
  if (!xc) return fail(xc.error());
  auto yc = resample::precompute_coeffs(h, H, filter);
  if (!yc) return fail(yc.error());
  const FilterCoeffs& xk = **xc;
  const FilterCoeffs& yk = **yc;
  const bool combination = c == 4 || (c == 2 && premultiply) || ((c == 1 || c == 3) && !premultiply);
  const bool narrow = integer_pass && combination && integer_pass_qualifies(xk) &&
                      integer_pass_qualifies(yk);
  const auto plan = build_resize_horizontal_plan(xk, w, c, vector_tail);
  if (!plan) return fail(refusal("Resize"));

  const RowSource rs{image.as_bytes(), H, std::uint64_t{W} * c, w, c, &xk, &*plan, premultiply, narrow};
  auto down = two_passes(rs, yk, h, vector_tail, threshold, dst);
  if (!down) return fail(down.error());
  if (!*down) return fail(refusal("Resize"));

  const Counter rows = Counter{H} + h;
  Counter blocks = 1, tail = 0;
  if (w >= 8) {
    blocks = vector_tail ? (Counter{w} + 7) / 8 : w / 8;
    tail = vector_tail ? 0 : w % 8;
  }
  record_pipeline_operation_path(PATH_VECTOR);
  record_pipeline_operation_vector_blocks(sat_mul(blocks, rows));
  record_pipeline_operation_scalar_tail(sat_mul(tail, rows));
  return {};
}

Result<DynamicImage> simd_resize_convolution_boxed(const DynamicImage& image, std::uint32_t w,
                                                   std::uint32_t h, ResampleFilter filter,
                                                   std::uint8_t c, double x0, double y0,
                                                   double x1, double y1, bool premultiply,
                                                   std::uint64_t threshold) {
  const std::uint32_t W = image.width(), H = image.height();
  const auto out_len = mul64(std::uint64_t{w} * h, c);
  const auto src_len = mul64(std::uint64_t{W} * H, c);
  if (!out_len || !src_len || c < 1 || c > 4 || w == 0 || h == 0) return fail(refusal("Fit"));
  if (image_byte_length(image) != *src_len)
    return fail(ZudError::internal("SIMD Fit source buffer shape mismatch"));
  if (premultiply && c != 2 && c != 4) return fail(refusal("Fit"));
  const float l = static_cast<float>(x0), t = static_cast<float>(y0);
  const float r = static_cast<float>(x1), b = static_cast<float>(y1);
  const resample::FilterSpec shape = resample::filter_spec(filter);
  auto xc = resample::precompute_coeffs_boxed(w, W, shape.kernel, l, r, shape.support);
  if (!xc) return fail(xc.error());
  auto yc = resample::precompute_coeffs_boxed(h, H, shape.kernel, t, b, shape.support);
  if (!yc) return fail(yc.error());
  const bool need_h = !(w == W && l == 0.0f && r == static_cast<float>(w));
  const bool need_v = !(h == H && t == 0.0f && b == static_cast<float>(h));
  const resample::RowBand band = need_v ? resample::row_band(*yc, H) : resample::RowBand{0, H};
  const std::uint32_t P = band.start, M = band.height;
  if (auto e = resample::check_pixel_count(std::uint64_t{w} * M); !e) return fail(e.error());
  if (auto e = resample::check_pixel_count(std::uint64_t{w} * h); !e) return fail(e.error());
  const auto inter_len = mul64(std::uint64_t{w} * M, c);
  if (!inter_len || std::uint64_t{P} + M > H) return fail(refusal("Fit"));
  const bool combination = c == 4 || (c == 2 && premultiply) || ((c == 1 || c == 3) && !premultiply);
  const bool narrow = combination && integer_pass_qualifies(*xc) && integer_pass_qualifies(*yc);

  const std::uint64_t in_row = std::uint64_t{W} * c;
  std::optional<ResizeHorizontalPlan> plan;
  if (need_h) {
    plan = build_resize_horizontal_plan(*xc, w, c, false);
    if (!plan) return fail(refusal("Fit"));
  }
  const RowSource rs{image.as_bytes().subspan(P * in_row, M * in_row), M, in_row, w, c, &*xc,
                     plan ? &*plan : nullptr, premultiply, narrow};
  auto out = raster::zeroed_bytes(*out_len);
  if (!out) return fail(out.error());
  if (need_v) {
    auto ok = two_passes(rs, *yc, h, false, threshold, *out);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail(refusal("Fit"));
  } else {
    // Output rows are the source band's rows, resampled along x only.
    auto scratch = rs.scratch();
    if (!scratch) return fail(scratch.error());
    if (!horizontal_only(rs, threshold, *out, *scratch)) return fail(refusal("Fit"));
    unpremultiply(std::span(out->data(), out->size()), c, premultiply);
  }
  auto result = byte_result(image.variant(), w, h, std::move(*out), c, false);
  if (!result) return result;
  const Counter rows = Counter{M} + h;
  record_pipeline_operation_path(PATH_VECTOR);
  record_pipeline_operation_vector_blocks(sat_mul(rows, w >= 8 ? w / 8 : 1));
  record_pipeline_operation_scalar_tail(sat_mul(rows, w >= 8 ? w % 8 : 0));
  return result;
}

Result<DynamicImage> simd_resize_convolution_with_parallel_threshold(
    const DynamicImage& image, std::uint32_t w, std::uint32_t h, ResampleFilter filter,
    std::uint8_t c, bool premultiply, bool integer_pass, std::uint64_t threshold,
    bool vector_tail) {
  if (c == 0) return fail(ZudError::dimension("channel count cannot be zero"));
  if (auto r = resample::check_pixel_count(std::uint64_t{w} * h); !r) return fail(r.error());
  // The CPU resampler's limit on its intermediate, so both answer alike.
  if (auto r = resample::check_pixel_count(std::uint64_t{w} * image.height()); !r)
    return fail(r.error());
  const auto n = mul64(std::uint64_t{w} * h, c);
  if (!n) return fail(refusal("Resize"));
  auto out = raster::zeroed_bytes(*n);
  if (!out) return fail(out.error());
  record_pipeline_allocation(*n);
  if (auto r = simd_resize_convolution_into(image, w, h, filter, c, premultiply, integer_pass,
                                            threshold, vector_tail, *out);
      !r)
    return fail(r.error());
  return byte_result(image.variant(), w, h, std::move(*out), c, false);
}

}  // namespace quarne::compute::pool_simd
