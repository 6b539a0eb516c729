/*
 * Decides whether a GPU resize would give exactly the bits of the CPU resampler, by redoing the
 * shader's arithmetic on the host and comparing. A pass goes output by output: a bounds-checked
 * window is built over the source and a coefficient row, a sample function computes both results,
 * and one unproven sample makes the whole pass none. Two-axis replays run the horizontal pass
 * first and feed its output to the vertical one. The dyadic, box-half and constant proofs run no
 * such replay and argue from sample values, sizes and tables alone. The marker function at the end
 * tries the proofs in a fixed order and reports the first that holds. No state outlives a call,
 * and a failed check means "not proven", not an error.
 */
#include "quarne/compute/pool_gpu/resize_proofs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/format.h"
#include "common/log.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/pool_gpu/exact_arith.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/resample/boxed.h"
#include "quarne/raster/buffer.h"
#include "quarne/resample/resize.h"

namespace quarne::compute::pool_gpu {

namespace {

namespace rs = quarne::resample;
using rs::FilterCoeffsF64;

constexpr std::uint32_t QUIET_NAN = 0x7fc00000u;
// The integer and dyadic proofs skip a sample only when its word is 0, so the word of -0.0 has to
// be turned away separately.
constexpr std::uint32_t NEG_ZERO = 0x80000000u;

// The biased exponent: 127 for 1.0 (0x3f800000), 0 for zeros and subnormals, 255 for infinities
// and NaNs.
int f32_field(std::uint32_t b) { return static_cast<int>((b >> 23) & 0xff); }
bool f32_special(std::uint32_t b) { return f32_field(b) == 255; }
bool f32_subnormal(std::uint32_t b) { return f32_field(b) == 0 && (b & 0x7fffffu) != 0; }
// Matches what push_f64_weight can encode, so a subnormal, infinite or NaN weight makes the window
// unprovable.
bool weight_ok(double w) { return w == 0.0 || std::isnormal(w); }

// A window of one output sample: `n` taps `stride` apart from `first`,
// weighted by a table row or, for a compact Box row, by one repeated weight.
template <class T>
struct Window {
  // Points into the caller's samples, as `weights` points into the table, so both must outlive the
  // window; it stays null for a window of no taps.
  const T* first = nullptr;
  std::size_t stride = 1;
  std::size_t n = 0;
  const std::vector<double>* weights = nullptr;
  double repeated = 0.0;
  T at(std::size_t k) const { return first[k * stride]; }
  // A null `weights` is what marks a compact Box window, and every tap then shares `repeated`.
  double weight(std::size_t k) const { return weights ? (*weights)[k] : repeated; }
};

// The window of output `index` of a pass over a width x height buffer,
// with every bound checked; none for any inconsistency.
template <class T>
std::optional<Window<T>> window_of(std::span<const T> src, std::uint32_t width,
                                   std::uint32_t height, const FilterCoeffsF64& c,
                                   bool horizontal, std::size_t index, std::size_t ortho) {
  // The product is taken in 64 bits so that large sides cannot wrap around to a matching size.
  if (src.size() != std::uint64_t{width} * height) return std::nullopt;
  const std::size_t outs = c.tap_count.size();
  if (c.first_tap.size() != outs || c.weights.size() != outs || index >= outs) return std::nullopt;
  // `ortho` is the row of a horizontal pass and the column of a vertical one, hence the swapped
  // limit.
  if (ortho >= (horizontal ? height : width)) return std::nullopt;
  const std::size_t n = c.tap_count[index], first = c.first_tap[index];
  const std::size_t axis = horizontal ? width : height;
  if (n > PROOF_MAX_WINDOW_TAPS || c.weights[index].size() < n) return std::nullopt;
  Window<T> w;
  w.n = n;
  w.weights = &c.weights[index];
  // An empty window is valid; the sample functions answer 0 for it before they touch `first`.
  if (n == 0) return w;
  // Written as a subtraction so that first + n cannot overflow. With an axis of 10, first 8 and n
  // 3, the test 3 > 2 refuses the window.
  if (first > axis || n > axis - first) return std::nullopt;
  // Only the n weights in use are tested; a row may be longer than its tap count.
  for (std::size_t k = 0; k < n; ++k)
    if (!weight_ok(w.weight(k))) return std::nullopt;
  // For a vertical pass over a buffer 4 wide, column 1 with first tap 2 starts at word 2 × 4 + 1 =
  // 9 and continues at 13, 17 and so on.
  w.first = horizontal ? src.data() + ortho * width + first : src.data() + first * width + ortho;
  w.stride = horizontal ? 1 : width;
  return w;
}

// The CPU's f32 result of a window, through its own accumulation routines;
// a repeated weight is accumulated in the same order and roundings (whole
// 16-tap blocks of a horizontal pass add separately rounded products).
std::uint32_t reference_f32(const Window<std::uint32_t>& w, bool horizontal) {
  if (w.weights == nullptr) {
    // For 35 horizontal taps this is 35 - 3 = 32: the first 32 products are rounded before they
    // are added and the last 3 go through fma. A vertical pass uses fma throughout.
    const std::size_t separate = horizontal ? w.n - w.n % 16 : 0;
    double sum = 0.0;
    for (std::size_t k = 0; k < w.n; ++k) {
      const double x = std::bit_cast<float>(w.at(k));
      sum = k < separate ? sum + w.repeated * x : std::fma(w.repeated, x, sum);
    }
    // The sum stays in double precision until this single rounding to f32; rounding earlier would
    // change the reference bits.
    return std::bit_cast<std::uint32_t>(static_cast<float>(sum));
  }
  // The taps are gathered into contiguous floats, so the CPU routines read them from index 0
  // whatever stride they had in the image.
  std::vector<float> s(w.n);
  for (std::size_t k = 0; k < w.n; ++k) s[k] = std::bit_cast<float>(w.at(k));
  const double sum = horizontal ? rs::f32_horizontal_sum(s.data(), *w.weights, w.n)
                                : rs::f32_vertical_sum(s.data(), 1, *w.weights, w.n);
  return std::bit_cast<std::uint32_t>(static_cast<float>(sum));
}

bool has_special(const Window<std::uint32_t>& w) {
  for (std::size_t k = 0; k < w.n; ++k)
    if (f32_special(w.at(k))) return true;
  return false;
}

// The word the shader stores for a window holding an infinity or a NaN: the
// first NaN (quieted), or the default NaN for zero x infinity and for
// opposite infinities, else the infinity signed by sample and weight.
std::uint32_t special_word(const Window<std::uint32_t>& w) {
  // The caller must have found an infinity or NaN in the window. The scan ends at the first NaN it
  // meets or produces, so tap order matters: an infinity under a zero weight that comes before a
  // NaN sample yields the default NaN, not that sample's payload.
  std::optional<std::uint32_t> nan;
  std::optional<bool> inf_negative;
  for (std::size_t k = 0; k < w.n && !nan; ++k) {
    const std::uint32_t b = w.at(k);
    if (!f32_special(b)) continue;
    if ((b & 0x7fffffu) != 0) {
      // Setting the top fraction bit quiets the NaN and keeps its sign and payload, so 0x7f800001
      // becomes 0x7fc00001.
      nan = b | 0x00400000u;
      continue;
    }
    const double wt = w.weight(k);
    if (wt == 0.0) {
      nan = QUIET_NAN;
      continue;
    }
    // The sign of the product: -infinity under a weight of -0.5 counts as +infinity.
    const bool neg = ((b >> 31) != 0) != (wt < 0.0);
    if (inf_negative && *inf_negative != neg) nan = QUIET_NAN;
    else inf_negative = neg;
  }
  if (nan) return *nan;
  // With no NaN recorded, the required special sample was an infinity under a nonzero weight, so
  // inf_negative holds a value here.
  return (*inf_negative ? 0x80000000u : 0u) | 0x7f800000u;
}

// Compares bit patterns, not float values, so +0.0 and -0.0 differ and two NaNs agree only if sign
// and payload match.
std::optional<std::uint32_t> agreed(std::uint32_t shader, std::uint32_t reference) {
  if (shader != reference) return std::nullopt;
  return shader;
}

// Forms the exact sum of all products and converts it to f32 once, while the reference rounds as
// it accumulates. The sample is proven only where those roundings leave the final f32 unchanged.
std::optional<std::uint32_t> f64_sample(const Window<std::uint32_t>& w, bool horizontal) {
  if (w.n == 0) return 0u;
  const std::uint32_t ref = reference_f32(w, horizontal);
  // Settled ahead of the tap limit below, so a long window that holds an infinity or NaN is not
  // refused for its length.
  if (has_special(w)) return agreed(special_word(w), ref);
  if (w.n > PROOF_MAX_EXACT_SUM_TAPS) return std::nullopt;
  std::vector<ExactValue> terms(w.n);
  for (std::size_t k = 0; k < w.n; ++k) terms[k] = exact_product(w.at(k), w.weight(k));
  const auto sum = exact_sum(terms);
  // A sum that exact_sum cannot give leaves the sample unproven; there is no fallback to a rounded
  // sum.
  if (!sum) return std::nullopt;
  return agreed(gpu_f64_u128_integer_to_f32(*sum), ref);
}

// Follows the CPU's accumulation tap by tap with its intermediate roundings, where f64_sample
// compares only an exact total. This makes tap order part of the result.
std::optional<std::uint32_t> ordered_sample(const Window<std::uint32_t>& w, bool horizontal) {
  if (w.n == 0) return 0u;
  if (has_special(w)) return f64_sample(w, horizontal);
  // The CPU rounds products separately in the whole 16-tap blocks of a
  // horizontal pass.
  const std::size_t separate = horizontal ? w.n - w.n % 16 : 0;
  // The running sum is held as the bits of a double, starting at +0.0.
  std::uint64_t state = 0;
  for (std::size_t k = 0; k < w.n; ++k)
    state = gpu_f64_ordered_add_product(state, exact_product(w.at(k), w.weight(k)),
                                        k < separate);
  // With the sign masked off, anything above the bit pattern of infinity is a NaN. An infinite
  // state is not refused here and goes on to the comparison.
  if ((state & 0x7fffffffffffffffull) > 0x7ff0000000000000ull) return std::nullopt;
  return agreed(gpu_f64_ordered_state_to_f32(state), reference_f32(w, horizontal));
}

// Words are signed 32-bit samples here. The CPU side accumulates with fma and rounds the double;
// the shader side rounds an exact sum. Both must arrive at the same integer.
std::optional<std::uint32_t> i_sample(const Window<std::uint32_t>& w) {
  if (w.n == 0) return 0u;
  double sum = 0.0;
  std::vector<ExactValue> terms(w.n);
  for (std::size_t k = 0; k < w.n; ++k) {
    const auto x = static_cast<std::int32_t>(w.at(k));
    sum = std::fma(w.weight(k), static_cast<double>(x), sum);
    terms[k] = exact_product_int(x, w.weight(k));
  }
  // Rounds half away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
  const double r = std::trunc(sum >= 0.0 ? sum + 0.5 : sum - 0.5);
  // The test is negated so that a NaN fails it too; without it the cast to int32 below would be
  // undefined for values out of range.
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) return std::nullopt;
  const auto exact = exact_sum(terms);
  if (!exact) return std::nullopt;
  const auto stored = gpu_i_f64_integer_to_i32(*exact);
  if (!stored || *stored != static_cast<std::int32_t>(r)) return std::nullopt;
  return static_cast<std::uint32_t>(*stored);
}

// Picks the arithmetic to replay. Integer takes no direction because its accumulation is the same
// for both passes.
std::optional<std::uint32_t> word_sample(WordReplay how, const Window<std::uint32_t>& w,
                                         bool horizontal) {
  switch (how) {
    case WordReplay::Exact: return f64_sample(w, horizontal);
    case WordReplay::Ordered: return ordered_sample(w, horizontal);
    case WordReplay::Integer: return i_sample(w);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> luma16_sample(const Window<std::uint16_t>& w) {
  if (w.n == 0) return std::uint16_t{0};
  double sum = 0.0;
  std::vector<ExactValue> terms(w.n);
  for (std::size_t k = 0; k < w.n; ++k) {
    // Product and addition are separate steps here, unlike the fma in i_sample, so the two
    // accumulations must not be merged into one helper.
    const double p = static_cast<double>(w.at(k)) * w.weight(k);
    sum = sum + p;
    terms[k] = exact_product_int(w.at(k), w.weight(k));
  }
  // The resampler rounds half away from zero and clamps to 16 bits.
  const double r = std::trunc(sum >= 0.0 ? sum + 0.5 : sum - 0.5);
  const auto reference = static_cast<std::uint16_t>(std::clamp(r, 0.0, 65535.0));
  const auto exact = exact_sum(terms);
  if (!exact) return std::nullopt;
  // This path narrows to f32 before rounding to an integer, which the reference does not. A sum of
  // 0.49999999 that narrows to 0.5 would store 1 against a reference of 0, and the comparison
  // below would refuse the sample.
  const float f = std::bit_cast<float>(gpu_f64_u128_integer_to_f32(*exact));
  if (!std::isfinite(f)) return std::nullopt;
  const double d = f;
  const double s = std::trunc(d >= 0.0 ? d + 0.5 : d - 0.5);
  // Bounds the value to the signed 32-bit range before it is cast and split into bytes.
  if (!(s > -2147483648.0 && s < 2147483648.0)) return std::nullopt;
  const Luma16Bytes b = luma16_store_bytes(static_cast<std::int64_t>(s));
  // Rejoins the stored bytes, low byte first, so the comparison is between sample values.
  const auto shader = static_cast<std::uint16_t>(b.low | (b.high << 8));
  if (shader != reference) return std::nullopt;
  return shader;
}

// `sample(window)` for the one output at (index, ortho) of a pass; none when
// its window leaves the source or the sample is not proven.
template <class T, class Sample>
auto replay_one(std::span<const T> src, std::uint32_t width, std::uint32_t height,
                const FilterCoeffsF64& c, bool horizontal, std::size_t index, std::size_t ortho,
                Sample sample) -> decltype(sample(std::declval<const Window<T>&>())) {
  // Bounds are checked again for each output, so the sample functions can index the window freely.
  // The sample callable must return an optional, since that type also carries the failure.
  const auto w = window_of(src, width, height, c, horizontal, index, ortho);
  if (!w) return std::nullopt;
  return sample(*w);
}

// `at(index, ortho)` for every output of a pass that leaves `outs` samples
// along the axis of a width x height buffer, in row-major order; none when
// any output is not proven or the pass is too large.
template <class Out, class At>
std::optional<std::vector<Out>> each_output(std::uint64_t outs, std::uint32_t width,
                                            std::uint32_t height, bool horizontal, At at) {
  const std::uint64_t ow = horizontal ? outs : width, oh = horizontal ? height : outs;
  // Tested before the reserve, so an oversized pass is refused without allocating for it.
  if (ow * oh > PROOF_MAX_PASS_WORDS) return std::nullopt;
  std::vector<Out> out;
  out.reserve(static_cast<std::size_t>(ow * oh));
  for (std::uint64_t y = 0; y < oh; ++y)
    for (std::uint64_t x = 0; x < ow; ++x) {
      // The first argument runs along the resized axis. In a vertical pass the output at x 3, y 5
      // is therefore at(5, 3).
      const auto v = horizontal ? at(x, y) : at(y, x);
      if (!v) return std::nullopt;
      out.push_back(*v);
    }
  return out;
}

// Runs `sample(window)` over every output of a pass.
template <class Out, class T, class Sample>
std::optional<std::vector<Out>> replay_pass(std::span<const T> src, std::uint32_t width,
                                            std::uint32_t height, const FilterCoeffsF64& c,
                                            bool horizontal, Sample sample) {
  return each_output<Out>(c.tap_count.size(), width, height, horizontal,
                          [&](std::size_t index, std::size_t ortho) {
                            return replay_one(src, width, height, c, horizontal, index, ortho,
                                              sample);
                          });
}

// Samples of a resize whose source is 1 to 2^24 pixels stored exactly.
bool well_formed(const ResizeCase& r) {
  // A nonzero product means that both sides are nonzero. The buffer between two passes is not
  // bounded here: 1 x 1000000 to 1000000 x 1 passes through 10^12 samples, which each_output
  // refuses.
  const std::uint64_t px = std::uint64_t{r.width} * r.height;
  const std::uint64_t out = std::uint64_t{r.target_width} * r.target_height;
  return px != 0 && px <= PROOF_MAX_PASS_WORDS && r.words.size() == px && out != 0 &&
         out <= PROOF_MAX_PASS_WORDS && r.filter != ResampleFilter::Nearest;
}

// The CPU shrinks a tall F image vertically first; the shader always runs
// the horizontal pass first, so such a resize is only proven once split.
bool f_vertical_first(const ResizeCase& r) {
  return gpu_f_resize_vertical_first(r.width, r.height, r.target_width, r.target_height);
}

// Turns a failed table computation into none, which callers treat as not proven.
std::optional<rs::SharedCoeffsF64> f_table(std::uint32_t out, std::uint32_t in,
                                           ResampleFilter f) {
  const rs::FilterSpec s = pool_cpu::ops::resize::f_resize_spec(f);
  auto c = rs::precompute_coeffs_f64(out, in, s.kernel, s.support);
  if (!c) return std::nullopt;
  return *c;
}

// Whether an f64 table's words fit the 128 MiB the exact-sum shader binds.
bool f64_words_fit(const FilterCoeffsF64& c) {
  const auto words = resize_coeff_word_count_f64(c);
  // The cap keeps the multiplication by 4 below from overflowing.
  if (!words || *words > (std::uint64_t{1} << 40)) return false;
  // The byte size is rounded up to a multiple of 256 before the comparison: 65 words are 260 bytes
  // and count as 512.
  return (*words * 4 + 255) / 256 * 256 <= PROOF_MAX_F64_TABLE_BYTES;
}

// A same-size resize is refused because the replay would run no pass and return its input, which
// would look like a proof.
bool replay_f_resize(const ResizeCase& r, WordReplay kind) {
  if (!well_formed(r) || f_vertical_first(r) ||
      (r.target_width == r.width && r.target_height == r.height))
    return false;
  return gpu_f_resize_replay_words(r.words, r.width, r.height, r.target_width, r.target_height,
                                   r.filter, kind)
      .has_value();
}

// --- integer and dyadic proofs over the fixed-point table -----------------

// Whether the fixed table and the F resize's f64 table of one axis agree.
bool tables_agree(const rs::FilterCoeffs& fx, const FilterCoeffsF64& f64) {
  // Fixed weights are integers in units of 2^-PRECISION_BITS. A weight of 0.25 is 2^20 units of
  // 2^-22 and agrees exactly, while a double near 1/3 has no such integer and fails the axis. Only
  // after this match can integer products stand in for the double-precision ones.
  const std::size_t outs = fx.tap_count.size();
  if (fx.first_tap != f64.first_tap || fx.tap_count != f64.tap_count ||
      fx.weight_offset.size() != outs || f64.weights.size() != outs)
    return false;
  for (std::size_t i = 0; i < outs; ++i) {
    const std::size_t n = fx.tap_count[i], off = fx.weight_offset[i];
    // Checks that each row lies inside the flat weight array; integer_sample, box_axis_log2 and
    // two_tap_axis index it later without checks of their own.
    if (off > fx.weights.size() || n > fx.weights.size() - off || f64.weights[i].size() < n)
      return false;
    for (std::size_t k = 0; k < n; ++k)
      if (std::ldexp(static_cast<double>(fx.weights[off + k]), -rs::PRECISION_BITS) !=
          f64.weights[i][k])
        return false;
  }
  return true;
}

// Two tables already matched by tables_agree, so one index names the same window in both.
// integer_sample takes its bounds from the f64 table and its weights from the fixed one.
struct AxisPair {
  rs::SharedCoeffs fixed;
  rs::SharedCoeffsF64 f64;
};

std::optional<AxisPair> agreeing_axis(std::uint32_t out, std::uint32_t in, ResampleFilter f) {
  auto fx = gpu_resize_coefficients(out, in, f);
  const auto c = f_table(out, in, f);
  if (!fx || !c || !tables_agree(**fx, **c)) return std::nullopt;
  return AxisPair{*fx, *c};
}

// Allowed sample of the integer arithmetic: finite, normal or +0.0.
bool integer_sample_ok(std::uint32_t b) {
  // A subnormal has no implicit leading bit, yet integer_sample adds that bit to every nonzero
  // sample, so subnormals must be kept out.
  return !f32_special(b) && !f32_subnormal(b) && b != NEG_ZERO;
}

// Computes one output in integers: samples are aligned to the smallest exponent in use, multiplied
// by the fixed weights, summed, and scaled back once at the end.
std::optional<std::uint32_t> integer_sample(std::span<const std::uint32_t> src,
                                            std::uint32_t width, std::uint32_t height,
                                            const AxisPair& axis, bool horizontal,
                                            std::size_t index, std::size_t ortho) {
  const auto w = window_of(src, width, height, *axis.f64, horizontal, index, ortho);
  if (!w) return std::nullopt;
  if (w->n == 0) return 0u;
  const rs::FilterCoeffs& fx = *axis.fixed;
  const std::int64_t* fw = fx.weights.data() + fx.weight_offset[index];
  // The smallest exponent among terms whose weight and sample are both nonzero. Other terms add
  // nothing, and counting them could enlarge the shifts for no reason.
  int low = 0;
  bool any = false;
  for (std::size_t k = 0; k < w->n; ++k) {
    const std::uint32_t b = w->at(k);
    if (!integer_sample_ok(b)) return std::nullopt;
    if (fw[k] == 0 || b == 0) continue;
    const int e = f32_field(b) - 127;
    if (!any || e < low) low = e, any = true;
  }
  // With no contributing term the output is +0.0, and there is no exponent to align to.
  if (!any) return 0u;
  // Up to 2^53 every integer is exact in a double, so converting the finished sum loses nothing.
  constexpr std::int64_t LIMIT = std::int64_t{1} << 53;
  __int128 sum = 0;
  for (std::size_t k = 0; k < w->n; ++k) {
    const std::uint32_t b = w->at(k);
    if (fw[k] == 0 || b == 0) continue;
    const int shift = f32_field(b) - 127 - low;
    // A term shifted by 64 or more alone leaves the 2^53 bound.
    if (shift >= 64 || fw[k] > (std::int64_t{1} << 32) || fw[k] < -(std::int64_t{1} << 32))
      return std::nullopt;
    // A 24-bit significand times a weight of at most 2^32 stays below 2^56. Shifted by at most 63
    // it stays below 2^119, so it fits the 128-bit sum.
    const __int128 p = static_cast<__int128>((b & 0x7fffffu) | 0x800000u) * fw[k];
    sum += ((b >> 31) != 0 ? -p : p) << shift;
    // Tested after each term, so even a partial sum that later cancels must stay inside the bound.
    if (sum > LIMIT || sum < -LIMIT) return std::nullopt;
  }
  // The 45 is 23 fraction bits of the sample plus 22 of the weight. One sample of 1.0 at weight
  // 1.0 gives 2^23 × 2^22 = 2^45 with low 0, which scales back to 1.0.
  const double value = std::ldexp(static_cast<double>(static_cast<std::int64_t>(sum)), low - 45);
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
  const int field = f32_field(bits);
  // Refuses zero and subnormal results, infinities, and the largest finite binade. Samples 1.0 and
  // -1.0 under equal weights cancel to zero and so are not proven.
  if (field == 0 || field >= 254) return std::nullopt;
  return agreed(bits, reference_f32(*w, horizontal));
}

ProofWords integer_pass(std::span<const std::uint32_t> src, std::uint32_t width,
                        std::uint32_t height, const AxisPair& axis, bool horizontal) {
  return each_output<std::uint32_t>(axis.f64->tap_count.size(), width, height, horizontal,
                                    [&](std::size_t index, std::size_t ortho) {
                                      return integer_sample(src, width, height, axis, horizontal,
                                                            index, ortho);
                                    });
}

// Largest log2 tap count of a Box axis whose every window is a power of two
// from 1 to 64 taps of weight 2^22 / count; none otherwise.
std::optional<int> box_axis_log2(const rs::FilterCoeffs& fx) {
  // Needs a table that agreeing_axis has accepted, because weights are read by offset without a
  // bounds check.
  int most = 0;
  for (std::size_t i = 0; i < fx.tap_count.size(); ++i) {
    const std::size_t n = fx.tap_count[i];
    if (n == 0 || n > 64 || !std::has_single_bit(n)) return std::nullopt;
    // The division is exact since n is a power of two: 4 taps expect 2^20 each, and contribute a
    // log2 of 2.
    const std::int64_t expected = (std::int64_t{1} << rs::PRECISION_BITS) / static_cast<std::int64_t>(n);
    for (std::size_t k = 0; k < n; ++k)
      if (fx.weights[fx.weight_offset[i] + k] != expected) return std::nullopt;
    most = std::max(most, std::countr_zero(n));
  }
  return most;
}

// Accepts windows of one or two taps with weights from 0 to 1.0. `unit_sums` also demands that
// each window's weights total exactly 1.0.
bool two_tap_axis(const rs::FilterCoeffs& fx, bool unit_sums) {
  constexpr std::int64_t ONE = std::int64_t{1} << rs::PRECISION_BITS;
  for (std::size_t i = 0; i < fx.tap_count.size(); ++i) {
    const std::size_t n = fx.tap_count[i];
    if (n == 0 || n > 2) return false;
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::int64_t v = fx.weights[fx.weight_offset[i] + k];
      if (v < 0 || v > ONE) return false;
      sum += v;
    }
    if (unit_sums && sum != ONE) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> gpu_resize_f64_sample_bits(WordReplay how,
                                                        std::span<const std::uint32_t> words,
                                                        std::uint32_t width, std::uint32_t height,
                                                        const FilterCoeffsF64& c, bool horizontal,
                                                        std::size_t index, std::size_t ortho) {
  // Uses the same word_sample as the whole-pass version, so a single probed output matches the one
  // that version would produce.
  return replay_one(words, width, height, c, horizontal, index, ortho,
                    [&](const auto& w) { return word_sample(how, w, horizontal); });
}

std::optional<std::uint16_t> gpu_luma16_f64_sample(std::span<const std::uint16_t> samples,
                                                   std::uint32_t width, std::uint32_t height,
                                                   const FilterCoeffsF64& c, bool horizontal,
                                                   std::size_t index, std::size_t ortho) {
  return replay_one(samples, width, height, c, horizontal, index, ortho,
                    [](const auto& w) { return luma16_sample(w); });
}

ProofWords gpu_resize_f64_pass_bits(WordReplay how, std::span<const std::uint32_t> words,
                                    std::uint32_t width, std::uint32_t height,
                                    const FilterCoeffsF64& c, bool horizontal) {
  return replay_pass<std::uint32_t>(
      words, width, height, c, horizontal,
      [&](const auto& w) { return word_sample(how, w, horizontal); });
}

bool gpu_f_resize_vertical_first(std::uint32_t width, std::uint32_t height,
                                 std::uint32_t target_width, std::uint32_t target_height) {
  // A width of 10 with a height of 1001 qualifies, as 1000 < 1001, while a height of 1000 does
  // not. When only one axis changes, there is no order of passes to decide.
  return std::uint64_t{width} * 100 < height && target_height < height &&
         target_width != width;
}

ProofWords gpu_f_resize_replay_words(std::span<const std::uint32_t> words, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t target_width,
                                     std::uint32_t target_height, ResampleFilter filter,
                                     WordReplay kind) {
  // Integer is refused because gpu_i_resize_f64_is_exact handles it with passes of its own, run
  // even on an unchanged axis.
  if (filter == ResampleFilter::Nearest || words.size() != std::uint64_t{width} * height ||
      kind == WordReplay::Integer)
    return std::nullopt;
  // Only Exact has to respect the table size limit; Ordered skips it.
  const bool exact = kind == WordReplay::Exact;
  // One pass over `cur`, which is w wide and h tall.
  const auto pass = [&](std::span<const std::uint32_t> cur, std::uint32_t w, std::uint32_t h,
                        std::uint32_t out, std::uint32_t in, bool horizontal) -> ProofWords {
    const auto c = f_table(out, in, filter);
    if (!c || (exact && !f64_words_fit(**c))) return std::nullopt;
    return gpu_resize_f64_pass_bits(kind, cur, w, h, **c, horizontal);
  };
  std::vector<std::uint32_t> cur(words.begin(), words.end());
  // Follows the width of `cur`: after a horizontal pass the vertical one must step by
  // target_width, not by the source width.
  std::uint32_t w = width;
  if (target_width != width) {
    // Runs horizontally first whatever the shape. This function does not test for vertical-first
    // images, so replay_f_resize does that before calling it.
    auto next = pass(cur, w, height, target_width, width, true);
    if (!next) return std::nullopt;
    cur = std::move(*next);
    w = target_width;
  }
  if (target_height != height) {
    auto next = pass(cur, w, height, target_height, height, false);
    if (!next) return std::nullopt;
    cur = std::move(*next);
  }
  // With both sizes unchanged this is the input itself, so a value here does not mean that a pass
  // was proven.
  return cur;
}

// Moves words without any arithmetic, so NaN payloads and -0.0 come through unchanged.
ProofWords gpu_f_resize_nearest_pass_words(std::span<const std::uint32_t> words,
                                           std::uint32_t width, std::uint32_t height,
                                           const rs::FilterCoeffs& table, bool horizontal) {
  if (words.size() != std::uint64_t{width} * height) return std::nullopt;
  const std::size_t outs = table.tap_count.size();
  const std::uint32_t axis = horizontal ? width : height;
  if (table.first_tap.size() != outs || table.weight_offset.size() != outs) return std::nullopt;
  const std::uint64_t ow = horizontal ? outs : width, oh = horizontal ? height : outs;
  if (ow * oh > PROOF_MAX_PASS_WORDS) return std::nullopt;
  // Every output copies exactly one source word of weight 1.0.
  for (std::size_t i = 0; i < outs; ++i) {
    const std::size_t off = table.weight_offset[i];
    // The first-tap bound is what keeps the copy loop below inside `words`, so it has to hold for
    // every output before copying starts.
    if (table.tap_count[i] != 1 || table.first_tap[i] >= axis || off >= table.weights.size() ||
        table.weights[off] != (std::int64_t{1} << rs::PRECISION_BITS))
      return std::nullopt;
  }
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(ow * oh));
  for (std::uint64_t y = 0; y < oh; ++y)
    for (std::uint64_t x = 0; x < ow; ++x)
      out.push_back(horizontal ? words[y * width + table.first_tap[x]]
                               : words[table.first_tap[y] * width + x]);
  return out;
}

namespace {

// The whole ratio of a compact Box axis, or none.
std::optional<std::uint64_t> compact_ratio(std::uint64_t in, std::uint64_t out) {
  // The zero test comes first because the remainder would otherwise divide by zero. Reducing 2^24
  // to 3 leaves a remainder of 1 and is refused.
  if (out == 0 || in % out != 0 || in / out < COMPACT_BOX_MIN_RATIO) return std::nullopt;
  return in / out;
}

std::optional<Window<std::uint32_t>> compact_window(std::span<const std::uint32_t> words,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t axis_length,
                                                    std::uint32_t outputs, bool horizontal,
                                                    std::size_t index, std::size_t ortho) {
  const std::uint32_t axis = horizontal ? width : height;
  const auto ratio = compact_ratio(axis_length, outputs);
  if (words.size() != std::uint64_t{width} * height || axis != axis_length || !ratio ||
      index >= outputs || ortho >= (horizontal ? height : width))
    return std::nullopt;
  Window<std::uint32_t> w;
  // The tap count is the ratio itself, without the PROOF_MAX_WINDOW_TAPS limit that window_of
  // applies to table rows.
  w.n = static_cast<std::size_t>(*ratio);
  w.repeated = 1.0 / static_cast<double>(*ratio);
  if (!std::isnormal(w.repeated)) return std::nullopt;
  // Windows lie end to end. With index below outputs and a whole ratio, the last window ends
  // exactly at the end of the axis.
  const std::size_t first = index * w.n;
  w.first = horizontal ? words.data() + ortho * width + first
                       : words.data() + first * width + ortho;
  w.stride = horizontal ? 1 : width;
  return w;
}

}  // namespace

std::optional<std::uint32_t> gpu_f_resize_compact_box_sample_bits(
    std::span<const std::uint32_t> words, std::uint32_t width, std::uint32_t height,
    std::uint32_t axis_length, std::uint32_t outputs, bool horizontal, std::size_t index,
    std::size_t ortho) {
  const auto w =
      compact_window(words, width, height, axis_length, outputs, horizontal, index, ortho);
  if (!w) return std::nullopt;
  // The window carries no weight table, so the reference side takes the repeated-weight branch of
  // reference_f32.
  return ordered_sample(*w, horizontal);
}

ProofWords gpu_f_resize_compact_box_pass_bits(std::span<const std::uint32_t> words,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t axis_length, std::uint32_t outputs,
                                              bool horizontal) {
  return each_output<std::uint32_t>(
      outputs, width, height, horizontal, [&](std::size_t index, std::size_t ortho) {
        return gpu_f_resize_compact_box_sample_bits(words, width, height, axis_length, outputs,
                                                    horizontal, index, ortho);
      });
}

bool gpu_f_resize_compact_box_is_exact(const ResizeCase& r) {
  if (!well_formed(r) || r.filter != ResampleFilter::Box) return false;
  const bool h_compact = compact_ratio(r.width, r.target_width).has_value();
  const bool v_compact = compact_ratio(r.height, r.target_height).has_value();
  // Exactly one axis may be compact; two compact axes, or none, are left to the other proofs.
  if (h_compact == v_compact) return false;
  // After this a changed width implies a compact one, so the horizontal pass never needs a table.
  // Such a wide source cannot meet the vertical-first rule either, so that rule is not tested
  // here.
  if (v_compact && r.target_width != r.width) return false;
  // A changed height after a compact width: the CPU's vertical Box table is
  // replayed over words that must hold no infinity or NaN.
  if (h_compact && r.target_height != r.height && !std::ranges::none_of(r.words, f32_special))
    return false;
  std::vector<std::uint32_t> cur(r.words.begin(), r.words.end());
  std::uint32_t w = r.width;
  if (r.target_width != r.width) {
    auto next = h_compact ? gpu_f_resize_compact_box_pass_bits(cur, w, r.height, r.width,
                                                               r.target_width, true)
                          : ProofWords{};
    if (!next) return false;
    cur = std::move(*next);
    w = r.target_width;
  }
  if (r.target_height != r.height) {
    // Stays empty if the table cannot be computed, and the check below then fails the proof.
    ProofWords next;
    if (v_compact) {
      next = gpu_f_resize_compact_box_pass_bits(cur, w, r.height, r.height, r.target_height,
                                                false);
    } else if (const auto c = f_table(r.target_height, r.height, r.filter)) {
      next = gpu_resize_f64_pass_bits(WordReplay::Ordered, cur, w, r.height, **c, false);
    }
    if (!next) return false;
  }
  return w == r.target_width;
}

bool gpu_f_resize_f64_is_exact(const ResizeCase& r) {
  return replay_f_resize(r, WordReplay::Exact);
}

bool gpu_f_resize_ordered_is_exact(const ResizeCase& r) {
  // Ordered has neither the table size limit nor the exact-sum tap limit, so it can prove cases
  // that Exact has to decline.
  return replay_f_resize(r, WordReplay::Ordered);
}

bool gpu_i_resize_f64_is_exact(const ResizeCase& r) {
  if (!well_formed(r)) return false;
  // The CPU runs both passes whatever the sizes; the shader copies an
  // unchanged axis, so such a pass must replay as the identity.
  const rs::FilterSpec s = pool_cpu::ops::resize::f_resize_spec(r.filter);
  const auto xc = rs::precompute_coeffs_f64(r.target_width, r.width, s.kernel, s.support);
  const auto yc = rs::precompute_coeffs_f64(r.target_height, r.height, s.kernel, s.support);
  if (!xc || !yc) return false;
  const auto inter =
      gpu_resize_f64_pass_bits(WordReplay::Integer, r.words, r.width, r.height, **xc, true);
  if (!inter) return false;
  // Words that the replay alters on a same-width axis would differ from the shader's plain copy,
  // so they end the proof.
  if (r.target_width == r.width && !std::ranges::equal(*inter, r.words)) return false;
  const auto out = gpu_resize_f64_pass_bits(WordReplay::Integer, *inter, r.target_width,
                                            r.height, **yc, false);
  if (!out) return false;
  // The same identity rule for the height, compared against the intermediate image because that is
  // what this pass reads.
  return r.target_height != r.height || *out == *inter;
}

bool gpu_luma16_resize_f64_is_exact(std::span<const std::uint16_t> samples, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t target_width,
                                    std::uint32_t target_height, ResampleFilter filter,
                                    std::optional<Mode> mode) {
  // A missing mode is accepted, since the caller may hold bare 16-bit samples; any other mode must
  // be a 16-bit luma one.
  if (mode && !mode_i16(mode)) return false;
  const std::uint64_t px = std::uint64_t{width} * height;
  const std::uint64_t out = std::uint64_t{target_width} * target_height;
  if (px == 0 || samples.size() != px || out == 0 || out > PROOF_MAX_PASS_WORDS ||
      filter == ResampleFilter::Nearest)
    return false;
  // Samples are held as values, so the byte order of the mode does not
  // change what is compared.
  const rs::FilterSpec s = rs::filter_spec(filter);
  const auto xc = rs::precompute_coeffs_f64(target_width, width, s.kernel, s.support);
  const auto yc = rs::precompute_coeffs_f64(target_height, height, s.kernel, s.support);
  if (!xc || !yc) return false;
  const auto sample = [](const auto& w) { return luma16_sample(w); };
  // Samples are rounded to 16 bits between the passes, so the vertical pass works on stored values
  // and not on fractional sums.
  const auto inter = replay_pass<std::uint16_t>(samples, width, height, **xc, true, sample);
  if (!inter || (target_width == width && !std::ranges::equal(*inter, samples))) return false;
  const auto fin = replay_pass<std::uint16_t>(std::span<const std::uint16_t>(*inter), target_width,
                                              height, **yc, false, sample);
  return fin && (target_height != height || *fin == *inter);
}

bool gpu_f_resize_integer_is_exact(const ResizeCase& r) {
  if (!well_formed(r) || f_vertical_first(r) ||
      (r.target_width > r.width && r.target_height < r.height)) return false;
  const bool wc = r.target_width != r.width, hc = r.target_height != r.height;
  if (!wc && !hc) return false;
  // Applies to the whole image, including samples that fall under a zero weight.
  if (!std::ranges::all_of(r.words, integer_sample_ok)) return false;
  // Both tables must agree even when one axis is unchanged and its pass is not run.
  const auto h = agreeing_axis(r.target_width, r.width, r.filter);
  const auto v = agreeing_axis(r.target_height, r.height, r.filter);
  if (!h || !v) return false;
  if (!wc) return integer_pass(r.words, r.width, r.height, *v, false).has_value();
  const auto inter = integer_pass(r.words, r.width, r.height, *h, true);
  if (!inter) return false;
  // Intermediate words need no separate scan, as integer_sample tests every tap it reads.
  return !hc || integer_pass(*inter, r.target_width, r.height, *v, false).has_value();
}

// Gives the distance between the largest and smallest exponent of samples that are zero or powers
// of two of one sign. For 0.25, 0 and 2.0 the exponents are -2 and 1, so the spread is 3.
std::optional<int> gpu_f_dyadic_spread(SampleBuffers buffers) {
  int low = 0, high = 0;
  bool any = false, negative = false;
  for (const auto words : buffers)
    for (const std::uint32_t b : words) {
      if (b == 0) continue;
      // A nonzero fraction means the magnitude is not a power of two.
      if (b == NEG_ZERO || f32_special(b) || f32_subnormal(b) || (b & 0x7fffffu) != 0)
        return std::nullopt;
      const int e = f32_field(b) - 127;
      const bool neg = (b >> 31) != 0;
      if (any && neg != negative) return std::nullopt;
      if (!any) low = high = e, negative = neg, any = true;
      low = std::min(low, e);
      high = std::max(high, e);
    }
  // Buffers holding only zeros have no exponent and give none. With weights no finer than 2^-22,
  // two passes can lower 2^-80 to 2^-124, which is still a normal f32.
  if (!any || low < -80 || high - low > 16) return std::nullopt;
  return high - low;
}

bool gpu_f_resize_dyadic_steps_are_exact(std::span<const ResizeStep> steps, int spread) {
  // At least one step has to change a size; a chain of plain copies is not something to prove
  // here.
  if (steps.empty() || std::ranges::none_of(steps, [](const ResizeStep& s) {
        return s.target_width != s.width || s.target_height != s.height;
      }))
    return false;
  // Counts how many binary places the results may span: the sample spread plus the log2 tap counts
  // of every Box axis. A spread of 3 with 4 taps on each axis gives 3 + 2 + 2 = 7.
  int logs = spread;
  for (const ResizeStep& s : steps) {
    if (s.filter == ResampleFilter::Nearest || s.target_width == 0 || s.target_height == 0 ||
        (s.target_width > s.width && s.target_height < s.height) ||
        gpu_f_resize_vertical_first(s.width, s.height, s.target_width, s.target_height))
      return false;
    // Must come before the Box and two-tap checks, which rely on the bounds that this match
    // verifies.
    const auto h = agreeing_axis(s.target_width, s.width, s.filter);
    const auto v = agreeing_axis(s.target_height, s.height, s.filter);
    if (!h || !v) return false;
    if (s.filter == ResampleFilter::Box) {
      const auto lh = box_axis_log2(*h->fixed), lv = box_axis_log2(*v->fixed);
      if (!lh || !lv) return false;
      logs += *lh + *lv;
      continue;
    }
    // One or two taps of at most 1.0 per output, for a single resize only.
    // The CPU stores a constant input unchanged, so its weights must then
    // sum to exactly 1.0.
    if (steps.size() != 1 || !two_tap_axis(*h->fixed, s.constant_input) ||
        !two_tap_axis(*v->fixed, s.constant_input))
      return false;
  }
  // An f32 significand has 24 bits. A spread of 16 with 64 taps on both axes gives 16 + 6 + 6 = 28
  // and is refused.
  return logs < 24;
}

bool gpu_f_resize_dyadic_is_exact(const ResizeCase& r) {
  if (!well_formed(r)) return false;
  const std::span<const std::uint32_t> one[] = {r.words};
  const auto spread = gpu_f_dyadic_spread(one);
  // The constant flag makes the step check ask for unit weight sums, so it has to describe these
  // same words.
  const ResizeStep step{r.width, r.height, r.target_width, r.target_height, r.filter,
                        gpu_f_words_are_constant(r.words)};
  return spread && gpu_f_resize_dyadic_steps_are_exact({&step, 1}, *spread);
}

// Zeros are skipped, so buffers with no nonzero sample pass here, whereas gpu_f_dyadic_spread
// gives none for them. Fractions are unrestricted, but all nonzero samples must share one sign.
bool gpu_f_box_half_samples_ok(SampleBuffers buffers) {
  constexpr std::uint32_t MIN_FIELD = 127 - 20;  // magnitude 2^-20
  std::optional<bool> sign;
  for (const auto words : buffers)
    for (const std::uint32_t b : words) {
      if (b == 0) continue;
      // The lower bound on the exponent field also excludes subnormals, whose field is 0.
      if (b == NEG_ZERO || f32_special(b) || static_cast<std::uint32_t>(f32_field(b)) < MIN_FIELD)
        return false;
      const bool neg = (b >> 31) != 0;
      if (sign && *sign != neg) return false;
      sign = neg;
    }
  return true;
}

bool gpu_f_box_half_halves(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                           std::uint32_t target_height) {
  const auto halves = [](std::uint32_t to, std::uint32_t from) {
    // From 100 only 100 and 50 qualify; 101 to 50 fails because 50 × 2 is not 101. Doubling in 64
    // bits keeps a large target from wrapping.
    return to != 0 && (to == from || std::uint64_t{to} * 2 == from);
  };
  return halves(target_width, width) && halves(target_height, height) &&
         (target_width != width || target_height != height) &&
         !gpu_f_resize_vertical_first(width, height, target_width, target_height);
}

bool gpu_f_resize_box_half_is_exact(const ResizeCase& r) {
  // Nothing is replayed for this proof, so it rests entirely on these size conditions and on the
  // sample check below.
  if (!well_formed(r) || r.filter != ResampleFilter::Box ||
      !gpu_f_box_half_halves(r.width, r.height, r.target_width, r.target_height))
    return false;
  const std::span<const std::uint32_t> one[] = {r.words};
  return gpu_f_box_half_samples_ok(one);
}

bool gpu_f_words_are_constant(std::span<const std::uint32_t> words) {
  if (words.empty()) return false;
  const std::uint32_t c = words[0];
  // Compared by bits, so +0.0 and subnormal constants count as constant while infinities, NaNs and
  // -0.0 do not.
  return !f32_special(c) && c != NEG_ZERO &&
         std::ranges::all_of(words, [c](std::uint32_t b) { return b == c; });
}

bool gpu_f_thumbnail_constant_is_exact(std::span<const std::uint32_t> words,
                                       std::uint32_t width, std::uint32_t height,
                                       std::uint32_t target_width, std::uint32_t target_height) {
  const std::uint64_t px = std::uint64_t{width} * height;
  if (px == 0 || px > PROOF_MAX_THUMBNAIL_PIXELS || words.size() != px) return false;
  const std::uint32_t first = words[0];
  if (f32_special(first) || first == NEG_ZERO) return false;
  if (!std::ranges::all_of(words, [first](std::uint32_t b) { return b == first; })) return false;
  // An all-zero image passes at any target size, before the reduction factors are looked at.
  if (first == 0) return true;
  // The pre-reduction factor of one axis; 2 or more means a reducing pass.
  const auto factor = [](std::uint32_t src, std::uint32_t dst) {
    // From 1000 to 300 the ratio 3.33 halves and truncates to 1, while 1000 to 250 gives 2. Each
    // axis must therefore shrink less than fourfold, and enlarging gives 0.
    const std::uint32_t m = std::min(src, dst);
    // A zero target yields the largest factor, so it is refused below instead of dividing by zero.
    if (m == 0) return std::uint64_t{UINT32_MAX};
    const double f = std::trunc(static_cast<double>(src) / m * 0.5);
    return f >= 4294967295.0 ? std::uint64_t{UINT32_MAX} : static_cast<std::uint64_t>(f);
  };
  return factor(width, target_width) < 2 && factor(height, target_height) < 2;
}

std::optional<ResizeMarker> gpu_typed_resize_marker(const ResizeCase& r,
                                                    std::optional<Mode> mode) {
  const auto m = mode;
  if (!m) return std::nullopt;
  if (*m == Mode::I)
    return gpu_i_resize_f64_is_exact(r) ? std::optional(ResizeMarker::ExactI) : std::nullopt;
  if (mode_i16(*m)) {
    std::vector<std::uint16_t> samples;
    samples.reserve(r.words.size());
    for (const std::uint32_t w : r.words) {
      // A word above 16 bits is refused, because narrowing it would prove a different image from
      // the one given.
      if (w > 0xffff) return std::nullopt;
      samples.push_back(static_cast<std::uint16_t>(w));
    }
    return gpu_luma16_resize_f64_is_exact(samples, r.width, r.height, r.target_width,
                                          r.target_height, r.filter, mode)
               ? std::optional(ResizeMarker::ExactLuma16)
               : std::nullopt;
  }
  if (*m != Mode::F || !well_formed(r)) return std::nullopt;
  // A constant image and a same-size resize take the batch entry's markers;
  // the vertical-first order of tall images is proven once the batch is split.
  if (gpu_f_words_are_constant(r.words)) return std::nullopt;
  // The order decides the marker when several proofs hold. This one only inspects sizes and
  // samples, so it runs ahead of the full replays.
  if (gpu_f_resize_box_half_is_exact(r)) return ResizeMarker::BoxHalf;
  if (gpu_f_resize_f64_is_exact(r)) return ResizeMarker::ExactF;
  if (gpu_f_resize_integer_is_exact(r) || gpu_f_resize_dyadic_is_exact(r))
    return ResizeMarker::Integer;
  if (gpu_f_resize_compact_box_is_exact(r)) return ResizeMarker::CompactBox;
  // Tried last: it replays the CPU's own rounding order, for cases in which none of the earlier
  // proofs held.
  if (gpu_f_resize_ordered_is_exact(r)) return ResizeMarker::OrderedF;
  return std::nullopt;
}

}  // namespace quarne::compute::pool_gpu
