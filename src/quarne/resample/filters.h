// Resampling kernels and the per-axis coefficient records every back end
// shares, so that all of them produce the same pixels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quarne/error.h"
#include "quarne/ops/params.h"

namespace quarne::resample {

// A kernel is a plain function: its identity is part of a cache key.
using Kernel = double (*)(double);

double kernel_box(double x);
double kernel_triangle(double x);
double kernel_catrom(double x);
double kernel_lanczos3(double x);
double kernel_hamming(double x);

struct FilterSpec {
  Kernel kernel;
  double support;  // radius in source samples at scale 1
};
FilterSpec filter_spec(ResampleFilter f);

// Weights scaled by 2^22.
inline constexpr int PRECISION_BITS = 22;

struct FilterCoeffs {
  std::vector<std::size_t> first_tap;
  std::vector<std::size_t> tap_count;
  std::vector<std::size_t> weight_offset;
  std::vector<std::int64_t> weights;
};

struct FilterCoeffsF64 {
  std::vector<std::size_t> first_tap;
  std::vector<std::size_t> tap_count;
  std::vector<std::vector<double>> weights;
};

using SharedCoeffs = std::shared_ptr<const FilterCoeffs>;
using SharedCoeffsF64 = std::shared_ptr<const FilterCoeffsF64>;

// Cached records (MemoryError when the record cannot be allocated).
Result<SharedCoeffs> precompute_coeffs(std::uint32_t out_size, std::uint32_t in_size,
                                       ResampleFilter filter);
Result<SharedCoeffsF64> precompute_coeffs_f64(std::uint32_t out_size, std::uint32_t in_size,
                                              Kernel kernel, double support);

// Records for the source sub-range [low, high); not cached. A window that
// starts past the source end gets no taps.
Result<FilterCoeffs> precompute_coeffs_boxed(std::uint32_t out_size, std::uint32_t in_size,
                                             Kernel kernel, double low, double high,
                                             double support);
Result<FilterCoeffsF64> precompute_coeffs_f64_boxed(std::uint32_t out_size,
                                                    std::uint32_t in_size, ResampleFilter filter,
                                                    double low, double high);

// Cache limits, the same for both caches.
inline constexpr std::size_t COEFF_CACHE_ENTRIES = 16;
inline constexpr std::uint64_t COEFF_CACHE_COST = 8'388'608;

}  // namespace quarne::resample
