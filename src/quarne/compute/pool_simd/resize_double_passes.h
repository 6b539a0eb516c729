// The two passes of the double-precision resamplers ("F", "I" and the
// 16-bit grey modes) on the vectorised back end. Every output is its own sum
// over its taps in ascending order, rounded tap by tap as the reference
// rounds it; many such sums run side by side (eight rows at once across,
// sixteen columns at once down), so no sum waits on another.
#pragma once
#include <cstdint>

#include "quarne/compute/mod.h"
#include "quarne/resample/resize.h"

namespace quarne::compute::pool_simd {

// How a sum of n taps rounds each tap.
enum class TapRounding : std::uint8_t {
  Fused,                // every tap one fused multiply-add
  Unfused,              // every tap a rounded product, then a rounded add
  UnfusedWholeSixteens  // the taps of whole groups of 16 unfused, the rest fused
};

// How a sum is stored.
enum class SumStore : std::uint8_t {
  Float,              // rounded to single precision
  FloatPositiveZero,  // the same, a zero of either sign stored as +0.0
  Int32,              // i32_from_sum
  Luma16              // resample::luma16_from_sum
};

// The samples of one pass: `rows` rows of `width` samples, T one of float,
// std::int32_t and std::uint16_t; the output has the same T.
template <class T>
struct PassRows {
  const T* src;
  std::uint32_t width, rows;
};

// Across: out has rows × w samples, sample x of a row the sum of the taps
// c.first_tap[x] + k of the same row. Down: out has h × width samples,
// sample x of row y the sum of the taps of rows c.first_tap[y] + k. The
// coefficients must lie inside the source (checked by the callers); an
// allocation error when the scratch rows cannot be had.
template <class T>
Result<void> resample_across(PassRows<T> in, const resample::FilterCoeffsF64& c, std::uint32_t w,
                                     TapRounding taps, SumStore store, T* out);
template <class T>
Result<void> resample_down(PassRows<T> in, const resample::FilterCoeffsF64& c, std::uint32_t h,
                           TapRounding taps, SumStore store, T* out);

// Where the processor has AVX2 and FMA (has_wide_fma()) both passes take
// four-lane forms whose every step rounds as in the other forms.

}  // namespace quarne::compute::pool_simd
