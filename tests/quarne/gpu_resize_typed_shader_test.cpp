// The typed arithmetic of the two resize passes (exact sums of f32, INT32
// and 16-bit samples times f64 weights, the ordered double emulation, and
// their roundings and stores) against the host's exact arithmetic on random
// windows, plus the cases where the CPU's result is known by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>

#include "gpu_shader_harness.h"
#include "quarne/compute/pool_gpu/encode.h"
#include "quarne/compute/pool_gpu/exact_arith.h"
#include "quarne/compute/pool_gpu/prepare_variant.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/resample/boxed.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using testing::groups16;
using testing::run_shader;
using testing::ShaderRun;

constexpr std::uint32_t EXACT_F = 9, EXACT_LUMA16 = 10, EXACT_I = 11, ORDERED = 12,
                        COMPACT = 13;

// One output's window: its samples (f32 bits, i32 bits or 16-bit values)
// and weights.
struct Window {
  std::vector<std::uint32_t> samples;
  std::vector<double> weights;
};

bool special(std::uint32_t b) { return ((b >> 23) & 0xff) == 0xff; }

// What the infinities and NaNs of an f32 window decide, if any.
std::optional<std::uint32_t> special_word(const Window& w) {
  std::optional<std::uint32_t> nan;
  std::optional<bool> inf_negative;
  for (std::size_t k = 0; k < w.samples.size() && !nan; ++k) {
    const std::uint32_t b = w.samples[k];
    if (!special(b)) continue;
    if ((b & 0x7fffffu) != 0) nan = b | 0x00400000u;
    else if (w.weights[k] == 0.0) nan = 0x7fc00000u;
    else if (const bool neg = ((b >> 31) != 0) != std::signbit(w.weights[k]);
             inf_negative && *inf_negative != neg)
      nan = 0x7fc00000u;
    else inf_negative = neg;
  }
  if (nan) return nan;
  if (inf_negative) return (*inf_negative ? 0x80000000u : 0u) | 0x7f800000u;
  return std::nullopt;
}

// The host's word for a window under the marker; none where the host's
// arithmetic has no answer (a sum beyond 128 bits, an integer out of range),
// which no proof admits.
std::optional<std::uint32_t> host_word(std::uint32_t marker, const Window& w, bool horizontal) {
  const std::size_t n = w.samples.size();
  std::vector<ExactValue> terms(n);
  if (marker == EXACT_F || marker == ORDERED || marker == COMPACT) {
    if (auto s = special_word(w)) return s;
    if (marker != EXACT_F) {
      const std::size_t separate = horizontal ? n - n % 16 : 0;
      std::uint64_t state = 0;
      for (std::size_t k = 0; k < n; ++k)
        state = gpu_f64_ordered_add_product(state, exact_product(w.samples[k], w.weights[k]),
                                            k < separate);
      return gpu_f64_ordered_state_to_f32(state);
    }
    for (std::size_t k = 0; k < n; ++k) terms[k] = exact_product(w.samples[k], w.weights[k]);
    const auto sum = exact_sum(terms);
    if (!sum) return std::nullopt;
    return gpu_f64_u128_integer_to_f32(*sum);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t v = marker == EXACT_I ? std::int64_t{static_cast<std::int32_t>(w.samples[k])}
                                             : std::int64_t{w.samples[k] & 0xffff};
    terms[k] = exact_product_int(v, w.weights[k]);
  }
  const auto sum = exact_sum(terms);
  if (!sum) return std::nullopt;
  if (marker == EXACT_I) {
    const auto i = gpu_i_f64_integer_to_i32(*sum);
    if (!i) return std::nullopt;
    return static_cast<std::uint32_t>(*i);
  }
  const double d = std::bit_cast<float>(gpu_f64_u128_integer_to_f32(*sum));
  const double r = std::trunc(d >= 0.0 ? d + 0.5 : d - 0.5);
  if (!std::isfinite(d) || !(r > -2147483648.0 && r < 2147483648.0)) return std::nullopt;
  const Luma16Bytes b = luma16_store_bytes(static_cast<std::int64_t>(r));
  return std::uint32_t{b.low} | std::uint32_t{b.high} << 8;
}

// The pass the host picks for a mode word and marker, and its shader file:
// "I" and 16-bit grey words take the integer typed passes, float words on
// a marker other than the ordered ones the exact passes.
struct TypedPass {
  std::string_view variant;
  std::string file;
};

TypedPass typed_pass(bool horizontal, std::uint32_t mode, std::uint32_t marker) {
  const std::string_view v = gpu_variant_for_mode(
      horizontal ? "__internal_resize_h" : "__internal_resize_v", mode, marker);
  return {v, gpu_internal_shader_file(v)};
}

// Runs the windows, each over its own stretch of an axis of the summed
// lengths, through one pass: horizontal over `lines` rows, or vertical over
// `lines` columns; line j of window i holds samples rotated by j, so the
// lines differ. Returns words[line][window].
std::vector<std::vector<std::uint32_t>> run_windows(std::uint32_t marker, std::uint32_t mode,
                                                    const std::vector<Window>& windows,
                                                    bool horizontal, std::uint32_t lines,
                                                    std::vector<std::vector<Window>>& per_line) {
  resample::FilterCoeffsF64 c;
  std::uint32_t axis = 0;
  for (const Window& w : windows) {
    c.first_tap.push_back(axis);
    c.tap_count.push_back(w.samples.size());
    c.weights.push_back(w.weights);
    axis += static_cast<std::uint32_t>(w.samples.size());
  }
  auto table = encode_resize_coeffs_f64(c);
  EXPECT_TRUE(table) << table.error().message;
  if (!table) return {};
  const auto outs = static_cast<std::uint32_t>(windows.size());
  per_line.assign(lines, {});
  std::vector<std::uint32_t> input(std::size_t{axis} * lines);
  for (std::uint32_t j = 0; j < lines; ++j) {
    std::uint32_t at = 0;
    for (const Window& w : windows) {
      Window line = w;
      std::rotate(line.samples.begin(), line.samples.begin() + j % line.samples.size(),
                  line.samples.end());
      for (std::size_t k = 0; k < line.samples.size(); ++k, ++at)
        input[horizontal ? std::size_t{j} * axis + at : std::size_t{at} * lines + j] =
            line.samples[k];
      per_line[j].push_back(std::move(line));
    }
  }
  const TypedPass pass = typed_pass(horizontal, mode, marker);
  ShaderRun run;
  run.variant = pass.variant;
  run.file = pass.file;
  run.input = std::move(input);
  run.table = std::move(*table);
  // Horizontal: axis × lines into outs × lines; vertical: lines × axis into
  // lines × outs.
  run.params = horizontal ? std::vector<std::uint32_t>{axis, lines, mode, 0, outs, lines, 1, marker}
                          : std::vector<std::uint32_t>{lines, axis, mode, 0, lines, outs, 1, marker};
  run.groups_x = groups16(horizontal ? outs : lines);
  run.groups_y = groups16(horizontal ? lines : outs);
  run.output_words = std::size_t{outs} * lines;
  auto out = run_shader(run);
  EXPECT_TRUE(out) << out.error().message;
  if (!out) return {};
  std::vector<std::vector<std::uint32_t>> words(lines, std::vector<std::uint32_t>(outs));
  for (std::uint32_t j = 0; j < lines; ++j)
    for (std::uint32_t i = 0; i < outs; ++i)
      words[j][i] = (*out)[horizontal ? std::size_t{j} * outs + i : std::size_t{i} * lines + j];
  return words;
}

// Every window's word against the host's, in both passes; returns how many
// were compared.
int expect_host_words(std::uint32_t marker, std::uint32_t mode, const std::vector<Window>& windows,
                      const char* family) {
  int compared = 0;
  for (const bool horizontal : {true, false}) {
    std::vector<std::vector<Window>> per_line;
    const auto got = run_windows(marker, mode, windows, horizontal, 3, per_line);
    if (got.empty()) return compared;
    for (std::size_t j = 0; j < got.size(); ++j)
      for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto want = host_word(marker, per_line[j][i], horizontal);
        if (!want) continue;
        ++compared;
        EXPECT_EQ(got[j][i], *want) << family << " marker " << marker
                                    << (horizontal ? " horizontal" : " vertical") << " line " << j
                                    << " window " << i << " of " << windows[i].samples.size()
                                    << " taps";
      }
  }
  return compared;
}

// Random windows of 1 to 20 taps (the long ones cross the 16-tap blocks the
// horizontal pass rounds separately); a fifth of the weights are zero.
struct Family {
  const char* name;
  int field_lo, field_hi;  // f32 exponent fields of the samples
  int weight_lo, weight_hi;  // binary exponents of the weights
  int specials;  // one sample in `specials` is an infinity or NaN (0: none)
  bool dyadic = false;  // weights ±2^e, whose sums often end on a tie
};

std::vector<Window> random_windows(const Family& f, std::mt19937& g, int count) {
  std::vector<Window> out;
  for (int i = 0; i < count; ++i) {
    Window w;
    const int taps = 1 + static_cast<int>(g() % 20);
    for (int k = 0; k < taps; ++k) {
      std::uint32_t b = (g() & 0x807fffffu) |
                        static_cast<std::uint32_t>(f.field_lo + g() % (f.field_hi - f.field_lo + 1))
                            << 23;
      if (g() % 8 == 0) b &= 0x80000000u;  // ±0.0
      if (f.specials != 0 && g() % f.specials == 0)
        b = (b & 0x80000000u) | 0x7f800000u | (g() % 3 == 0 ? g() & 0x7fffffu : 0u);
      w.samples.push_back(b);
      double wt = 0.0;
      if (g() % 5 != 0) {
        const double m = f.dyadic ? 1.0
                                  : 1.0 + std::ldexp(static_cast<double>(g() >> 1 | 1), -31) +
                                        std::ldexp(static_cast<double>(g() & 0xffffffffu), -63);
        wt = std::ldexp(g() % 2 ? -m : m, f.weight_lo + static_cast<int>(g() % (f.weight_hi - f.weight_lo + 1)));
      }
      w.weights.push_back(wt);
    }
    out.push_back(std::move(w));
  }
  return out;
}

TEST(GpuResizeTypedShaders, FloatSumsMatchTheHost) {
  const Family families[] = {
      {"mid", 110, 140, -10, 1, 0},
      {"subnormal results", 0, 12, -12, 0, 0},
      {"overflowing", 240, 254, -2, 3, 0},
      {"specials", 110, 140, -10, 1, 6},
      {"near ties", 150, 151, -2, 0, 0, true},
  };
  std::mt19937 g(82);
  for (const Family& f : families) {
    const auto windows = random_windows(f, g, 24);
    for (const std::uint32_t marker : {EXACT_F, ORDERED, COMPACT})
      EXPECT_GT(expect_host_words(marker, 8, windows, f.name), 0) << f.name;
  }
}

TEST(GpuResizeTypedShaders, IntegerSumsMatchTheHost) {
  std::mt19937 g(11);
  for (int round = 0; round < 3; ++round) {
    auto i_windows = random_windows({"i", 100, 150, -30, 1, 0}, g, 24);
    auto l_windows = i_windows;
    for (std::size_t i = 0; i < i_windows.size(); ++i) {
      for (std::size_t k = 0; k < i_windows[i].samples.size(); ++k) {
        // Large and small values of both signs; halves come from weights of
        // ±0.5 on odd samples.
        const std::uint32_t r = g();
        i_windows[i].samples[k] = round == 0 ? r : static_cast<std::uint32_t>(
                                                       static_cast<std::int32_t>(r % 2001) - 1000);
        l_windows[i].samples[k] = r & 0xffff;
        if (round == 2) {
          i_windows[i].weights[k] = l_windows[i].weights[k] = (r >> 20) % 2 ? 0.5 : -0.5;
        } else if (round == 0) {
          i_windows[i].weights[k] = std::ldexp(i_windows[i].weights[k], -20);
        }
      }
    }
    EXPECT_GT(expect_host_words(EXACT_I, 7, i_windows, "INT32"), 0) << round;
    EXPECT_GT(expect_host_words(EXACT_LUMA16, 5, l_windows, "I;16"), 0) << round;
  }
}

using raster::testing::f32_word;

// One window through one pass (of more taps than outputs: a pass that keeps
// its size copies its words).
std::uint32_t one_word(std::uint32_t marker, std::uint32_t mode, const Window& w,
                       bool horizontal) {
  std::vector<std::vector<Window>> lines;
  const auto got = run_windows(marker, mode, {w}, horizontal, 1, lines);
  return got.empty() ? 0xDEADBEEFu : got[0][0];
}

TEST(GpuResizeTypedShaders, KnownWordsOfTheCpu) {
  // Tap a: 1.0 × (1 + 2^-24); tap b: (1 + 2^-23) × 2^-53 (1 - 2^-23 + 2^-46),
  // exactly 2^-53 (1 + 2^-69). Rounded on its own, b is half an ulp of the
  // sum and ties to even, giving 1.0f; fused, it lifts the sum past the f32
  // tie to 1 + 2^-23.
  const double a_weight = 1.0 + std::ldexp(1.0, -24);
  const double b_weight = std::ldexp(1.0 - std::ldexp(1.0, -23) + std::ldexp(1.0, -46), -53);
  const std::uint32_t b_sample = 0x3f800001u;
  auto twenty = [&](std::size_t at) {
    Window w{std::vector<std::uint32_t>(20, f32_word(0.0f)), std::vector<double>(20, 0.25)};
    w.samples[at] = f32_word(1.0f);
    w.weights[at] = a_weight;
    w.samples[at + 1] = b_sample;
    w.weights[at + 1] = b_weight;
    return w;
  };
  // The CPU's own sums decide which words are right.
  auto cpu = [](const Window& w, bool horizontal) {
    std::vector<float> s;
    for (const std::uint32_t b : w.samples) s.push_back(std::bit_cast<float>(b));
    const double d = horizontal ? resample::f32_horizontal_sum(s.data(), w.weights, s.size())
                                : resample::f32_vertical_sum(s.data(), 1, w.weights, s.size());
    return f32_word(static_cast<float>(d));
  };
  const Window early = twenty(0), late = twenty(16);
  ASSERT_EQ(cpu(early, true), 0x3f800000u);   // taps 0-15: products rounded alone
  ASSERT_EQ(cpu(late, true), 0x3f800001u);    // taps 16-19: fused
  ASSERT_EQ(cpu(early, false), 0x3f800001u);  // the vertical pass always fuses
  for (const std::uint32_t marker : {ORDERED, COMPACT}) {
    EXPECT_EQ(one_word(marker, 8, early, true), 0x3f800000u) << marker;
    EXPECT_EQ(one_word(marker, 8, late, true), 0x3f800001u) << marker;
    EXPECT_EQ(one_word(marker, 8, early, false), 0x3f800001u) << marker;
  }

  struct Case {
    const char* name;
    std::uint32_t marker, mode;
    Window w;
    std::uint32_t want;
  };
  const std::uint32_t inf = 0x7f800000u, payload_nan = 0x7f800123u;
  const Case cases[] = {
      {"INT32 2.5 rounds up", EXACT_I, 7, {{5, 9}, {0.5, 0.0}}, 3},
      {"INT32 -2.5 rounds down", EXACT_I, 7, {{static_cast<std::uint32_t>(-5), 9}, {0.5, 0.0}},
       static_cast<std::uint32_t>(-3)},
      {"I;16 -3.7 stores 0, 0", EXACT_LUMA16, 5, {{37, 0}, {-0.1, 0.0}}, 0},
      {"I;16 70,000 stores 112, 255", EXACT_LUMA16, 5, {{35000, 1}, {2.0, 0.0}}, 0xff70u},
      {"I;16 2.5 rounds up", EXACT_LUMA16, 5, {{5, 1}, {0.5, 0.0}}, 3},
      {"first NaN, quieted", EXACT_F, 8, {{inf, payload_nan, 0x7f800456u}, {1.0, 0.5, 0.5}},
       0x7fc00123u},
      {"zero weight times infinity", EXACT_F, 8, {{f32_word(1.0f), inf}, {1.0, 0.0}}, 0x7fc00000u},
      {"opposite infinities", EXACT_F, 8, {{inf, inf}, {0.5, -0.5}}, 0x7fc00000u},
      {"infinity signed by its weight", EXACT_F, 8, {{inf, f32_word(2.0f)}, {-0.5, 0.5}},
       0xff800000u},
      {"-0.0 and zero weights give +0.0", EXACT_F, 8,
       {{0x80000000u, f32_word(3.0f)}, {1.0, 0.0}}, 0},
      {"overflow to infinity", EXACT_F, 8, {{f32_word(3.0e38f), f32_word(3.0e38f)}, {1.0, 1.0}},
       inf},
      {"smallest subnormal halved, a tie to even", EXACT_F, 8, {{0x00000001u, 0}, {0.5, 0.0}}, 0},
      {"three halves of it round up", EXACT_F, 8, {{0x00000003u, 0}, {0.5, 0.0}}, 2},
      {"subnormals summing to the smallest normal", EXACT_F, 8,
       {{0x007fffffu, 0x00000001u}, {1.0, 1.0}}, 0x00800000u},
      {"ordered specials", ORDERED, 8, {{f32_word(1.0f), inf}, {1.0, -1.0}}, 0xff800000u},
  };
  for (const Case& c : cases)
    for (const bool horizontal : {true, false})
      EXPECT_EQ(one_word(c.marker, c.mode, c.w, horizontal), c.want)
          << c.name << (horizontal ? " (horizontal)" : " (vertical)");
}

// A pass whose size is unchanged copies its words under the exact markers,
// whatever the table says.
TEST(GpuResizeTypedShaders, UnchangedPassesCopyTheirWords) {
  const std::vector<std::uint32_t> words = {f32_word(1.5f), 0x7f800001u, 0x80000000u, 7};
  resample::FilterCoeffsF64 c;
  for (std::size_t i = 0; i < 4; ++i) {
    c.first_tap.push_back(0);
    c.tap_count.push_back(1);
    c.weights.push_back({0.5});
  }
  auto table = encode_resize_coeffs_f64(c);
  ASSERT_TRUE(table);
  for (const std::uint32_t marker : {EXACT_F, EXACT_LUMA16, EXACT_I, ORDERED, COMPACT})
    for (const bool horizontal : {true, false}) {
      const std::uint32_t mode = marker == EXACT_LUMA16 ? 5 : marker == EXACT_I ? 7 : 8;
      const TypedPass pass = typed_pass(horizontal, mode, marker);
      ShaderRun run;
      run.variant = pass.variant;
      run.file = pass.file;
      run.input = words;
      run.table = *table;
      run.params = horizontal ? std::vector<std::uint32_t>{4, 1, mode, 0, 4, 1, 1, marker}
                              : std::vector<std::uint32_t>{1, 4, mode, 0, 1, 4, 1, marker};
      run.groups_x = 1;
      run.groups_y = 1;
      run.output_words = 4;
      auto out = run_shader(run);
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(*out, words) << marker << (horizontal ? " horizontal" : " vertical");
    }
}

// Windows of 1 to 999 taps of one row, every prefix of the same samples:
// hundreds of separately rounded products carry the ordered state through
// every limb of its arithmetic.
TEST(GpuResizeTypedShaders, LongOrderedWindowsMatchTheHost) {
  constexpr std::uint32_t n = 1000;
  resample::FilterCoeffsF64 c;
  for (std::uint32_t k = 0; k + 1 < n; ++k) {
    c.first_tap.push_back(0);
    c.tap_count.push_back(k + 1);
    c.weights.push_back(std::vector<double>(k + 1, 1.0 / n));
  }
  auto table = encode_resize_coeffs_f64(c);
  ASSERT_TRUE(table);
  std::vector<std::uint32_t> input(n);
  std::mt19937 g(3);
  for (auto& b : input) b = f32_word(static_cast<float>(g() % 1000) / 7.0f);
  ShaderRun run;
  run.variant = "__internal_resize_h_typed";
  run.file = "resize_convolution_h_typed.wgsl";
  run.input = input;
  run.table = std::move(*table);
  run.params = {n, 1, 8, 0, n - 1, 1, 1, ORDERED};
  run.groups_x = groups16(n);
  run.output_words = n - 1;
  auto out = run_shader(run);
  ASSERT_TRUE(out) << out.error().message;
  for (std::uint32_t k = 0; k + 1 < n; ++k) {
    // Prefix k + 1 rounds the products of its whole 16-tap blocks alone.
    const std::size_t taps = k + 1, separate = taps - taps % 16;
    std::uint64_t state = 0;
    for (std::size_t t = 0; t < taps; ++t)
      state = gpu_f64_ordered_add_product(state, exact_product(input[t], 1.0 / n), t < separate);
    ASSERT_EQ((*out)[k], gpu_f64_ordered_state_to_f32(state)) << taps << " taps";
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
