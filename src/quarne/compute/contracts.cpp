#include "quarne/compute/contracts.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "quarne/raster/traits/primitive.h"

namespace quarne::compute {

// Caller doubles narrow to single precision with IEEE overflow to infinity.
using raster::traits::f64_to_f32;

namespace {

// Offset finite, integral and within i32; scale finite and non-zero; every
// weight / scale finite in single precision.
bool valid_filter_arguments(std::span<const float> weights, float scale, float offset,
                            std::int32_t& offset_out) {
  if (!std::isfinite(offset) || std::trunc(offset) != offset) return false;
  if (offset < -2147483648.0f || offset > 2147483647.0f) return false;
  // 2147483647 rounds up to 2^31 in single precision.
  if (static_cast<double>(offset) >= 2147483648.0) return false;
  if (!std::isfinite(scale) || scale == 0.0f) return false;
  for (float w : weights)
    if (!std::isfinite(w / scale)) return false;
  offset_out = static_cast<std::int32_t>(offset);
  return true;
}

// Truncation of a single to an integer in 0..=max, NaN giving 0.
std::uint32_t trunc_clamped(float v, float max) {
  if (std::isnan(v) || v <= 0.0f) return 0;
  if (v >= max) return static_cast<std::uint32_t>(max);
  return static_cast<std::uint32_t>(v);
}

BlurPassParams blur_pass_from_radius(float x) {
  BlurPassParams p;
  p.radius = static_cast<std::uint32_t>(x);
  const float ratio = static_cast<float>(BLUR_WEIGHT_ONE) / (x + x + 1.0f);
  p.centre_weight = std::min(trunc_clamped(ratio, 4294967040.0f), BLUR_WEIGHT_ONE);
  const std::uint64_t taps = 2ull * p.radius + 1;
  const std::uint64_t covered = static_cast<std::uint64_t>(p.centre_weight) * taps;
  p.edge_weight = covered <= BLUR_WEIGHT_ONE
                      ? static_cast<std::uint32_t>((BLUR_WEIGHT_ONE - covered) / 2)
                      : 0;
  return p;
}

// The extended-box radius R of a sigma, or none when it is not a usable
// single in 0..=64. A zero sigma gives 0.
std::optional<double> extended_box_radius(float sigma) {
  if (!std::isfinite(sigma)) return std::nullopt;
  if (sigma == 0.0f) return 0.0;
  const double s = std::fabs(static_cast<double>(sigma));
  const double v = s * s / 3.0;
  const double n = std::floor((std::sqrt(12.0 * v + 1.0) - 1.0) * 0.5);
  const double r =
      n + ((n * (n + 1.0) - 3.0 * v) * (2.0 * n + 1.0)) / ((v - (n + 1.0) * (n + 1.0)) * 6.0);
  // Exactly the values whose single-precision form lies in 0..=64.
  if (!(r >= -0x1p-150) || !(r <= 64.0 + 0x1p-18)) return std::nullopt;
  return r;
}

}  // namespace

bool gpu_filter_kernel_is_exact(std::span<const float> weights, float scale, float offset) {
  std::int32_t off = 0;
  if (!valid_filter_arguments(weights, scale, offset, off)) return false;
  std::vector<double> quotients;
  quotients.reserve(weights.size());
  for (float w : weights) quotients.push_back(static_cast<double>(w / scale));
  double sum = -0.0;
  for (double q : quotients) sum += std::fabs(q);
  const double bound = std::fabs(static_cast<double>(offset)) + 255.0 * sum + 0.5;
  return std::isfinite(bound) && bound <= 3.4028234663852886e38;
}

bool gpu_filter_rational_denominator(std::span<const float> weights, float scale, float offset) {
  std::int32_t off = 0;
  if (!valid_filter_arguments(weights, scale, offset, off)) return false;
  std::vector<float> quotients;
  quotients.reserve(weights.size());
  for (float w : weights) quotients.push_back(w / scale);
  const std::int64_t abs_offset = off < 0 ? -static_cast<std::int64_t>(off) : off;
  for (std::int64_t h = 1; h <= 512; ++h) {
    const float hf = static_cast<float>(h);
    bool passes = true;
    std::int64_t total = 0;
    bool total_overflow = false;
    for (float q : quotients) {
      const float p = q * hf;
      if (!std::isfinite(p)) { passes = false; break; }
      const float nearest = std::round(p);  // halves away from zero
      if (!(nearest >= -0x1p63f && nearest < 0x1p63f)) { passes = false; break; }
      const auto n = static_cast<std::int64_t>(nearest);
      const float back = static_cast<float>(n) / hf;
      if (std::bit_cast<std::uint32_t>(back) != std::bit_cast<std::uint32_t>(q)) {
        passes = false;
        break;
      }
      // |INT64_MIN| does not fit a signed word: take magnitudes unsigned.
      const std::uint64_t magnitude =
          n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      if (__builtin_add_overflow(total, magnitude, &total)) total_overflow = true;
    }
    if (!passes) continue;
    std::int64_t span = 0, offset_part = 0, bound = 0;
    if (total_overflow || __builtin_mul_overflow(total, std::int64_t{255}, &span) ||
        __builtin_mul_overflow(abs_offset, h, &offset_part) ||
        __builtin_add_overflow(span, offset_part, &span) ||
        __builtin_mul_overflow(span, std::int64_t{2}, &bound) ||
        __builtin_add_overflow(bound, h, &bound) || span >= (std::int64_t{1} << 62))
      return false;
    if (bound < (std::int64_t{1} << 31)) return true;
  }
  return false;
}

std::optional<std::uint32_t> gpu_brightness_factor_int(double factor) {
  if (!std::isfinite(factor)) return std::nullopt;
  if (factor <= 0.0) return 0u;
  if (factor > 16843.009) return std::nullopt;
  const auto k = static_cast<std::uint32_t>(std::min(1000.0 * factor, 4294967295.0));
  for (std::uint32_t e = 0; e < 256; ++e) {
    const std::uint32_t exact = std::min<std::uint32_t>(e * k / 1000, 255);
    const double scaled = std::clamp(static_cast<double>(e) * factor, 0.0, 255.0);
    if (exact != static_cast<std::uint32_t>(scaled)) return std::nullopt;
  }
  return k;
}

std::optional<std::uint32_t> gpu_sharpness_factor_int(double factor) {
  if (!std::isfinite(factor) || factor < 0.0) return std::nullopt;
  const double a = 1000.0 * factor;
  if (!std::isfinite(a) || a < 0.0 || a > 2147483647.0) return std::nullopt;
  const auto m = static_cast<std::int32_t>(a);
  if (m > 8'420'504 || a != static_cast<double>(m)) return std::nullopt;
  const float f = f64_to_f32(factor);
  for (std::int32_t g = 0; g < 256; ++g) {
    for (std::int32_t i = 0; i < 256; ++i) {
      // The shader's blend is a fused multiply-add in single precision.
      const float blended =
          std::fmaf(f, static_cast<float>(i - g), static_cast<float>(g));
      const auto reference = static_cast<std::int32_t>(std::clamp(blended, 0.0f, 255.0f));
      const std::int32_t numerator = g * (1000 - m) + i * m;  // fits: m <= 8,420,504
      std::int32_t quotient = numerator / 1000;
      if (numerator % 1000 != 0 && numerator < 0) --quotient;  // round down
      if (std::clamp(quotient, 0, 255) != reference) return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(m);
}

std::optional<BlurPassParams> separable_box_blur_params_f32(float radius) {
  if (!std::isfinite(radius) || radius < 0.0f || radius > 64.0f) return std::nullopt;
  return blur_pass_from_radius(radius);
}

std::optional<std::uint32_t> separable_gaussian_blur_radius(float sigma) {
  const auto r = extended_box_radius(sigma);
  if (!r) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<float>(*r));
}

BlurPassParams separable_gaussian_blur_params(float sigma) {
  const auto r = extended_box_radius(sigma);
  if (!r) return BlurPassParams{};
  return blur_pass_from_radius(static_cast<float>(*r));
}

std::array<std::uint32_t, 128> gpu_chops_affine_lut(bool subtract, double scale, double offset) {
  const float s = f64_to_f32(scale);
  const float o = f64_to_f32(offset);
  const int bias = subtract ? 255 : 0;
  std::array<std::uint32_t, 128> words{};
  for (int i = 0; i < 511; ++i) {
    const float v = static_cast<float>(i - bias) / s + o;
    const std::uint32_t byte = trunc_clamped(v, 255.0f);
    words[static_cast<std::size_t>(i / 4)] |= byte << (8 * (i % 4));
  }
  return words;
}

}  // namespace quarne::compute
