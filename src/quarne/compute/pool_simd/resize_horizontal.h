// The horizontal half of the vectorised 8-bit convolution resize: a plan
// that lays the fixed-point taps of the horizontal axis out for 8 output
// columns a step, and the row kernels that resample one source row of 1 to
// 4 interleaved byte channels into one intermediate row. Every kernel gives
// clamp((S + 2^21) >> 22, 0, 255) with S the exact tap sum.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarne/resample/filters.h"

namespace quarne::compute::pool_simd {

// Sum of absolute weights up to which a window's sums over bytes, rounding
// half included, stay inside a signed 32-bit accumulator.
inline constexpr std::int64_t INTEGER_PASS_BOUND = 8'413'280;

// One tap of 8 adjacent output columns: where each column's k-th source
// pixel starts in the row and its weight (0 and 0 past the column's taps).
struct ResizeTapEntry {
  std::array<std::uint64_t, 8> offsets{};
  std::array<std::int32_t, 8> coefficients{};
};

struct ResizeHorizontalPlan {
  std::vector<std::vector<ResizeTapEntry>> groups;  // group g: columns 8g .. 8g + 7
  std::uint64_t padded_width = 0;

  // What the plan was built for, and the row length its taps need.
  std::uint32_t output_width = 0;
  std::uint8_t channels = 0;
  std::uint64_t row_bytes_read = 0;

  // The 32-bit kernel's form of the same taps: per column a run of steps,
  // each one 8-byte load at step_offsets[s] and the weights of the taps it
  // covers split as w = hi × 2^11 + lo into 16-bit lane pairs (8 hi, 8 lo;
  // four channels, whose lanes repeat the two taps' weights, keep the hi
  // pair and the lo pair once).
  std::vector<std::uint64_t> column_steps;  // output width + 1 starts
  std::vector<std::uint64_t> step_offsets;
  std::vector<std::int16_t> step_weights;
  bool split_exact = false;  // every weight splits into 16-bit halves
};

// Fixed-point weight of a window's k-th tap as the vector lanes take it.
inline std::int32_t low32(std::int64_t w) { return static_cast<std::int32_t>(w); }

// Builds the plan; none for inconsistent coefficients (a weight index past
// the weight array, a window past the output, an offset that overflows).
std::optional<ResizeHorizontalPlan> build_resize_horizontal_plan(
    const resample::FilterCoeffs& coeffs, std::uint32_t output_width, std::uint8_t channels,
    bool vector_tail);

// Whether every window's |weights| (each a signed 32-bit value) sum to at
// most INTEGER_PASS_BOUND; the 32-bit kernels are exact exactly then.
bool integer_pass_qualifies(const resample::FilterCoeffs& coeffs);

// One source row into one destination row. With premultiply, colour is
// weighted by alpha in the scratch row (2 or 4 channels, source row's
// length) first. integer_pass picks the 32-bit kernel; the caller sets it
// only when integer_pass_qualifies holds. False for inputs that break the
// plan's preconditions; nothing is read or written out of range.
bool resize_horizontal_convolution_row(std::span<const std::uint8_t> src, std::uint8_t channels,
                                       const resample::FilterCoeffs& coeffs,
                                       const ResizeHorizontalPlan& plan,
                                       std::uint32_t output_width, std::span<std::uint8_t> dst,
                                       bool premultiply, bool integer_pass,
                                       std::span<std::uint8_t> scratch);

// The same over `rows` consecutive rows: src, dst and scratch hold that many
// rows of equal length. Four-channel rows go through the 32-bit kernel two
// at a time, sharing the weight loads.
bool resize_horizontal_convolution_rows(std::span<const std::uint8_t> src, std::size_t rows,
                                        std::uint8_t channels,
                                        const resample::FilterCoeffs& coeffs,
                                        const ResizeHorizontalPlan& plan,
                                        std::uint32_t output_width, std::span<std::uint8_t> dst,
                                        bool premultiply, bool integer_pass,
                                        std::span<std::uint8_t> scratch);

// The 64-bit kernel; inline_premultiply weights colour taps by their
// pixel's alpha as they are read.
bool resize_horizontal_vector_row(std::span<const std::uint8_t> src, std::uint8_t channels,
                                  const resample::FilterCoeffs& coeffs,
                                  const ResizeHorizontalPlan& plan, std::uint32_t output_width,
                                  std::span<std::uint8_t> dst, bool inline_premultiply);

// floor((s × a + 127) / 255) as the inline premultiply computes it on
// 16-bit lanes: t = s × a + 128, (t + (t >> 8)) >> 8.
inline std::uint8_t premultiply_inline(std::uint32_t s, std::uint32_t a) {
  const std::uint32_t t = s * a + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// clamp((sum + 2^21) >> 22, 0, 255), arithmetic shift.
inline std::uint8_t clip_fixed(std::int64_t sum) {
  const std::int64_t v = (sum + (std::int64_t{1} << 21)) >> 22;
  return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<std::uint8_t>(v);
}

}  // namespace quarne::compute::pool_simd
