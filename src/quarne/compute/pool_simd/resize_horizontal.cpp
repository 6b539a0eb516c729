#include "quarne/compute/pool_simd/resize_horizontal.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <hwy/highway.h>

#include "quarne/compute/pool_simd/alpha_lanes.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/resample/passes.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using resample::FilterCoeffs;

namespace {

using D8 = hn::Full128<std::uint8_t>;
using DI16 = hn::Full128<std::int16_t>;
using DI32 = hn::Full128<std::int32_t>;

constexpr int SPLIT = 11;                          // w = hi × 2^11 + lo, lo in [0, 2^11)
constexpr std::int64_t SPLIT_LIMIT = std::int64_t{1} << 26;  // hi fits 16 bits below this

// Taps one 32-bit step covers: 8 lanes of 16 bits hold taps × channels pairs.
constexpr std::size_t taps_per_step(std::uint8_t c) { return c == 3 ? 2 : 8 / c; }

// 16-bit lane l of a step holds pair q = l / 2, tap 2 (q / c) + l % 2 of
// channel q mod c; for 3 channels the fourth pair is unused (-1).
constexpr int lane_tap(std::uint8_t c, int l) {
  const int q = l / 2;
  if (c == 3 && q == 3) return -1;
  return 2 * (q / c) + l % 2;
}
constexpr int lane_channel(std::uint8_t c, int l) { return (l / 2) % c; }

struct StepShuffles {
  alignas(16) std::uint8_t index[5][16];
};
// Byte shuffles from 8 loaded bytes to the zero-extended 16-bit lanes.
constexpr StepShuffles make_step_shuffles() {
  StepShuffles s{};
  for (int c = 1; c <= 4; ++c)
    for (int l = 0; l < 8; ++l) {
      const int t = lane_tap(static_cast<std::uint8_t>(c), l);
      s.index[c][2 * l] = t < 0 ? 0x80 : static_cast<std::uint8_t>(t * c + lane_channel(static_cast<std::uint8_t>(c), l));
      s.index[c][2 * l + 1] = 0x80;
    }
  return s;
}
constexpr StepShuffles STEP_SHUFFLES = make_step_shuffles();

bool window_ok(const FilterCoeffs& c, std::size_t x) {
  const std::size_t off = c.weight_offset[x], n = c.tap_count[x];
  return c.first_tap[x] <= static_cast<std::size_t>(INT64_MAX) && off <= c.weights.size() &&
         n <= c.weights.size() - off;
}

// The exact sample of channel ch of column x straight from the coefficients;
// none when a tap lies outside the row.
template <bool PREMULTIPLY>
std::optional<std::uint8_t> scalar_column(std::span<const std::uint8_t> src, std::uint8_t c,
                                          const FilterCoeffs& k, std::size_t x, std::uint8_t ch) {
  const std::size_t n = k.tap_count[x];
  const std::uint64_t first = k.first_tap[x];
  if (first > src.size() / c || n > src.size() / c - first) return std::nullopt;
  const std::int64_t* w = k.weights.data() + k.weight_offset[x];
  std::int64_t sum = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint8_t* p = src.data() + (first + j) * c;
    std::uint32_t s = p[ch];
    if (PREMULTIPLY && ch + 1 < c) s = premultiply_inline(s, p[c - 1]);
    sum += w[j] * static_cast<std::int64_t>(s);
  }
  return clip_fixed(sum);
}

// Columns from the padded width to the output width, one at a time.
template <bool PREMULTIPLY>
bool scalar_tail(std::span<const std::uint8_t> src, std::uint8_t c, const FilterCoeffs& k,
                 std::uint64_t from, std::uint32_t out_w, std::span<std::uint8_t> dst) {
  for (std::uint64_t x = from; x < out_w; ++x)
    for (std::uint8_t ch = 0; ch < c; ++ch) {
      const auto v = scalar_column<PREMULTIPLY>(src, c, k, x, ch);
      if (!v) return false;
      dst[x * c + ch] = *v;
    }
  return true;
}

template <std::uint8_t C, bool PREMULTIPLY>
bool vector_row64(std::span<const std::uint8_t> src, const FilterCoeffs& k,
                  const ResizeHorizontalPlan& plan, std::uint32_t out_w,
                  std::span<std::uint8_t> dst) {
  const std::uint64_t len = src.size();
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    std::int64_t acc[C][8] = {};
    for (const ResizeTapEntry& e : plan.groups[g])
      for (int j = 0; j < 8; ++j) {
        const std::int64_t w = e.coefficients[j];
        if (w == 0) continue;
        const std::uint64_t off = e.offsets[j];
        if (off > len || len - off < C) return false;
        const std::uint8_t* p = src.data() + off;
        for (std::uint8_t ch = 0; ch < C; ++ch) {
          std::uint32_t s = p[ch];
          if (PREMULTIPLY && ch + 1 < C) s = premultiply_inline(s, p[C - 1]);
          acc[ch][j] += w * s;
        }
      }
    for (int j = 0; j < 8; ++j) {
      const std::uint64_t x = 8 * g + j;
      if (x >= out_w) break;
      for (std::uint8_t ch = 0; ch < C; ++ch) dst[x * C + ch] = clip_fixed(acc[ch][j]);
    }
  }
  if (out_w >= 8 && plan.padded_width < out_w)
    return scalar_tail<PREMULTIPLY>(src, C, k, plan.padded_width, out_w, dst);
  return true;
}

// 8 bytes of the row from off into the low half of a vector, zeros past its end.
hn::Vec128<std::uint8_t> load8(const std::uint8_t* row, std::uint64_t off, std::uint64_t len) {
  std::uint64_t v = 0;
  if (len - off >= 8) std::memcpy(&v, row + off, 8);
  else std::memcpy(&v, row + off, len - off);
  return hn::BitCast(D8(), hn::Set(hn::Full128<std::uint64_t>(), v));
}

// Every column by its steps: 16-bit lane pairs multiplied and added in pairs
// into 32-bit lanes, the hi and lo halves of the weights apart; their sum
// hi × 2^11 + lo is exact modulo 2^32, and the bound keeps S inside 32 bits.
// ROWS rows (len bytes each, `stride` apart; outputs `out_stride` apart) go
// through together, so that each weight loaded serves all of them.
template <std::uint8_t C, int ROWS>
  requires(ROWS == 1 || ROWS == 2)
[[gnu::always_inline]] inline void integer_rows(const std::uint8_t* src, std::uint64_t len,
                                                std::uint64_t stride,
                                                const ResizeHorizontalPlan& plan,
                                                std::uint32_t out_w, std::uint8_t* dst,
                                                std::uint64_t out_stride) {
  const D8 d8;
  const DI16 d16;
  const DI32 d32;
  using V32 = hn::Vec128<std::int32_t>;
  using V16 = hn::Vec128<std::int16_t>;
  const auto shuffle = hn::Load(d8, STEP_SHUFFLES.index[C]);
  const auto half = hn::Set(d32, 1 << 21);
  const hn::Rebind<std::uint8_t, DI32> d8q;
  const hn::Half<D8> dh8;
  const std::int16_t* weights = plan.step_weights.data();
  // A step's 8 hi and 8 lo weight lanes; four channels store the two taps'
  // pair once (hi, then lo) and repeat it over the lanes.
  auto step_weights = [&](std::uint64_t s) {
    if constexpr (C == 4) {
      auto pair = [](const std::int16_t* w) {
        return V16{_mm_castps_si128(_mm_load1_ps(reinterpret_cast<const float*>(w)))};
      };
      return std::pair{pair(weights + 4 * s), pair(weights + 4 * s + 2)};
    } else {
      return std::pair{hn::LoadU(d16, weights + 16 * s), hn::LoadU(d16, weights + 16 * s + 8)};
    }
  };
  // Four channels: two steps are 4 adjacent pixels, one 16-byte load; the
  // second step's lanes come from its upper half.
  const auto shuffle_upper = hn::Add(shuffle, hn::Set(d8, 8));
  // The second of each pair is the odd half Highway may keep apart (none on x86).
  struct Acc {
    V32 hi, hi_odd, lo, lo_odd;
  };
  auto madd = [&](Acc& a, V16 v, V16 w_hi, V16 w_lo) {
    a.hi = hn::ReorderWidenMulAccumulate(d32, v, w_hi, a.hi, a.hi_odd);
    a.lo = hn::ReorderWidenMulAccumulate(d32, v, w_lo, a.lo, a.lo_odd);
  };
  auto store = [&](const Acc& a, std::uint8_t* row_out, std::uint32_t x) {
    auto sum = hn::Add(hn::ShiftLeft<SPLIT>(hn::RearrangeToOddPlusEven(a.hi, a.hi_odd)),
                       hn::RearrangeToOddPlusEven(a.lo, a.lo_odd));
    // Lane q holds part of channel q mod C: fold the lanes onto the channels.
    // From three channels on each has one lane, whose lo sum started from
    // the rounding half.
    if constexpr (C <= 2) sum = hn::Add(sum, hn::Shuffle1032(sum));
    if constexpr (C == 1) sum = hn::Add(sum, hn::Shuffle2301(sum));
    if constexpr (C <= 2) sum = hn::Add(sum, half);
    const auto v = hn::ShiftRight<22>(sum);
    std::uint8_t* out = row_out + std::size_t{x} * C;
    // Saturating to bytes is the clamp; a 4-byte store of a narrower pixel
    // spills into the next column, which is written after it.
    if (std::size_t{x} * C + 4 <= std::size_t{out_w} * C) {
      hn::StoreU(hn::DemoteTo(d8q, v), d8q, out);
    } else {
      alignas(16) std::uint8_t b[4];
      hn::Store(hn::DemoteTo(d8q, v), d8q, b);
      std::memcpy(out, b, C);
    }
  };
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const V32 z = hn::Zero(d32), start = C >= 3 ? half : z;
    Acc a0{z, z, start, z}, a1{z, z, start, z};
    std::uint64_t s = plan.column_steps[x];
    const std::uint64_t end = plan.column_steps[x + 1];
    if constexpr (C == 4) {
      // Whole loads wherever the column's last step has 16 bytes to read.
      if (s < end && plan.step_offsets[end - 1] <= len && len - plan.step_offsets[end - 1] >= 16) {
        for (; s + 2 <= end; s += 2) {
          const std::uint8_t* p = src + plan.step_offsets[s];
          const auto [h0, l0] = step_weights(s);
          const auto [h1, l1] = step_weights(s + 1);
          auto four = [&](Acc& a, const std::uint8_t* q) {
            const auto b = hn::LoadU(d8, q);
            madd(a, hn::BitCast(d16, hn::TableLookupBytesOr0(b, shuffle)), h0, l0);
            madd(a, hn::BitCast(d16, hn::TableLookupBytesOr0(b, shuffle_upper)), h1, l1);
          };
          four(a0, p);
          if constexpr (ROWS == 2) four(a1, p + stride);
        }
        if (s < end) {
          const std::uint8_t* p = src + plan.step_offsets[s];
          const auto [h, l] = step_weights(s);
          auto two = [&](Acc& a, const std::uint8_t* q) {
            const auto b = hn::Combine(d8, hn::Zero(dh8), hn::LoadU(dh8, q));
            madd(a, hn::BitCast(d16, hn::TableLookupBytesOr0(b, shuffle)), h, l);
          };
          two(a0, p);
          if constexpr (ROWS == 2) two(a1, p + stride);
          ++s;
        }
      }
    }
    for (; s < end; ++s) {
      const auto [h, l] = step_weights(s);
      auto two = [&](Acc& a, const std::uint8_t* row) {
        madd(a, hn::BitCast(d16, hn::TableLookupBytesOr0(load8(row, plan.step_offsets[s], len), shuffle)), h, l);
      };
      two(a0, src);
      if constexpr (ROWS == 2) two(a1, src + stride);
    }
    store(a0, dst, x);
    if constexpr (ROWS == 2) store(a1, dst + out_stride, x);
  }
}

// Rows of len bytes each, in the build has_vex() chooses.
template <std::uint8_t C, int ROWS>
void integer_rows_for(const std::uint8_t* src, std::uint64_t len, const ResizeHorizontalPlan& plan,
                      std::uint32_t out_w, std::uint8_t* dst, std::uint64_t out_len) {
  chosen_build<integer_rows<C, ROWS>>(src, len, len, plan, out_w, dst, out_len);
}

}  // namespace

bool integer_pass_qualifies(const FilterCoeffs& c) {
  const std::size_t windows = c.tap_count.size();
  if (c.first_tap.size() != windows || c.weight_offset.size() != windows) return false;
  for (std::size_t x = 0; x < windows; ++x) {
    if (!window_ok(c, x)) return false;
    std::int64_t sum = 0;
    const std::int64_t* w = c.weights.data() + c.weight_offset[x];
    for (std::size_t j = 0; j < c.tap_count[x]; ++j) {
      if (w[j] < INT32_MIN || w[j] > INT32_MAX) return false;
      sum += w[j] < 0 ? -w[j] : w[j];
      if (sum > INTEGER_PASS_BOUND) return false;
    }
  }
  return true;
}

std::optional<ResizeHorizontalPlan> build_resize_horizontal_plan(const FilterCoeffs& k,
                                                                 std::uint32_t out_w,
                                                                 std::uint8_t c,
                                                                 bool vector_tail) {
  const std::size_t windows = k.tap_count.size();
  if (c < 1 || c > 4 || k.first_tap.size() != windows || k.weight_offset.size() != windows ||
      windows < out_w)
    return std::nullopt;
  ResizeHorizontalPlan plan;
  plan.output_width = out_w;
  plan.channels = c;
  plan.padded_width = out_w < 8 ? 8 : vector_tail ? (std::uint64_t{out_w} + 7) / 8 * 8 : out_w / 8 * 8;
  for (std::size_t x = 0; x < out_w; ++x) {
    if (!window_ok(k, x)) return std::nullopt;
    std::uint64_t end;
    if (__builtin_add_overflow(std::uint64_t{k.first_tap[x]}, k.tap_count[x], &end) ||
        __builtin_mul_overflow(end, c, &end))
      return std::nullopt;
    if (k.tap_count[x] != 0) plan.row_bytes_read = std::max(plan.row_bytes_read, end);
  }
  plan.groups.resize(plan.padded_width / 8);
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    std::size_t taps = 0;
    for (std::size_t x = 8 * g; x < 8 * g + 8 && x < out_w; ++x) taps = std::max(taps, k.tap_count[x]);
    auto& entries = plan.groups[g];
    entries.resize(taps);
    for (std::size_t t = 0; t < taps; ++t)
      for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t x = 8 * g + j;
        if (x >= out_w || t >= k.tap_count[x]) continue;
        entries[t].offsets[j] = (k.first_tap[x] + t) * c;
        entries[t].coefficients[j] = low32(k.weights[k.weight_offset[x] + t]);
      }
  }
  // The 32-bit kernel's steps, over every column.
  const std::size_t per = taps_per_step(c);
  plan.column_steps.assign(std::size_t{out_w} + 1, 0);
  for (std::size_t x = 0; x < out_w; ++x)
    plan.column_steps[x + 1] = plan.column_steps[x] + (k.tap_count[x] + per - 1) / per;
  const std::size_t steps = plan.column_steps[out_w];
  plan.step_offsets.resize(steps);
  // Lanes kept per step: four channels repeat lanes 0 and 1 (channel 0).
  const std::size_t kept = c == 4 ? 2 : 8;
  plan.step_weights.assign(steps * 2 * kept, 0);
  plan.split_exact = true;
  for (std::size_t x = 0; x < out_w; ++x) {
    const std::size_t n = k.tap_count[x];
    const std::int64_t* w = k.weights.data() + k.weight_offset[x];
    for (std::size_t s = plan.column_steps[x], base = 0; s < plan.column_steps[x + 1]; ++s, base += per) {
      plan.step_offsets[s] = (k.first_tap[x] + base) * c;
      for (std::size_t l = 0; l < kept; ++l) {
        const int t = lane_tap(c, static_cast<int>(l));
        if (t < 0 || base + t >= n) continue;
        const std::int32_t v = low32(w[base + t]);
        if (v < -SPLIT_LIMIT || v >= SPLIT_LIMIT) plan.split_exact = false;
        plan.step_weights[2 * kept * s + l] = static_cast<std::int16_t>(v >> SPLIT);
        plan.step_weights[2 * kept * s + kept + l] = static_cast<std::int16_t>(v & ((1 << SPLIT) - 1));
      }
    }
  }
  return plan;
}

bool resize_horizontal_vector_row(std::span<const std::uint8_t> src, std::uint8_t c,
                                  const FilterCoeffs& k, const ResizeHorizontalPlan& plan,
                                  std::uint32_t out_w, std::span<std::uint8_t> dst,
                                  bool inline_premultiply) {
  if (c < 1 || c > 4 || plan.channels != c || plan.output_width != out_w ||
      k.tap_count.size() < out_w || dst.size() != std::uint64_t{out_w} * c)
    return false;
  if (src.empty()) {
    std::fill(dst.begin(), dst.end(), 0);
    return true;
  }
  auto run = [&]<std::uint8_t C>() {
    return inline_premultiply ? vector_row64<C, true>(src, k, plan, out_w, dst)
                              : vector_row64<C, false>(src, k, plan, out_w, dst);
  };
  switch (c) {
    case 1: return run.template operator()<1>();
    case 2: return run.template operator()<2>();
    case 3: return run.template operator()<3>();
    default: return run.template operator()<4>();
  }
}

bool resize_horizontal_convolution_rows(std::span<const std::uint8_t> src, std::size_t rows,
                                        std::uint8_t c, const FilterCoeffs& k,
                                        const ResizeHorizontalPlan& plan, std::uint32_t out_w,
                                        std::span<std::uint8_t> dst, bool premultiply,
                                        bool integer_pass, std::span<std::uint8_t> scratch) {
  if (rows == 0 || src.size() % rows != 0 || dst.size() % rows != 0) return false;
  const std::size_t len = src.size() / rows, out_len = dst.size() / rows;
  std::span<const std::uint8_t> block = src;
  if (premultiply) {
    if ((c != 2 && c != 4) || scratch.size() != src.size()) return false;
    if (c == 4) premultiply_rgba_row(src.data(), scratch.data(), src.size() / 4);
    else resample::premultiply_row(src, c, scratch);
    block = scratch;
  }
  auto each = [&](auto row_kernel) {
    for (std::size_t r = 0; r < rows; ++r)
      if (!row_kernel(block.subspan(r * len, len), dst.subspan(r * out_len, out_len))) return false;
    return true;
  };
  if (!integer_pass)
    return each([&](auto row, auto out) {
      return resize_horizontal_vector_row(row, c, k, plan, out_w, out, false);
    });
  const bool combination = c == 4 || (c == 2 && premultiply) || ((c == 1 || c == 3) && !premultiply);
  if (!combination || !plan.split_exact || plan.channels != c || plan.output_width != out_w ||
      out_len != std::uint64_t{out_w} * c || plan.column_steps.size() != std::size_t{out_w} + 1)
    return false;
  if (len == 0) {
    std::fill(dst.begin(), dst.end(), 0);
    return true;
  }
  if (plan.row_bytes_read > len) return false;
  std::size_t r = 0;
  if (c == 4)
    for (; r + 2 <= rows; r += 2)
      integer_rows_for<4, 2>(block.data() + r * len, len, plan, out_w, dst.data() + r * out_len, out_len);
  for (; r < rows; ++r) {
    const std::uint8_t* row = block.data() + r * len;
    std::uint8_t* out = dst.data() + r * out_len;
    switch (c) {
      case 1: integer_rows_for<1, 1>(row, len, plan, out_w, out, out_len); break;
      case 2: integer_rows_for<2, 1>(row, len, plan, out_w, out, out_len); break;
      case 3: integer_rows_for<3, 1>(row, len, plan, out_w, out, out_len); break;
      default: integer_rows_for<4, 1>(row, len, plan, out_w, out, out_len); break;
    }
  }
  return true;
}

bool resize_horizontal_convolution_row(std::span<const std::uint8_t> src, std::uint8_t c,
                                       const FilterCoeffs& k, const ResizeHorizontalPlan& plan,
                                       std::uint32_t out_w, std::span<std::uint8_t> dst,
                                       bool premultiply, bool integer_pass,
                                       std::span<std::uint8_t> scratch) {
  return resize_horizontal_convolution_rows(src, 1, c, k, plan, out_w, dst, premultiply,
                                            integer_pass, scratch);
}

}  // namespace quarne::compute::pool_simd
