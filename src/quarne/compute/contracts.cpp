#include "quarne/compute/contracts.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/checked.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/image/image.h"
#include "quarne/pipeline_op.h"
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

namespace quarne::compute {

namespace {

std::uint32_t f32_word(float v) { return std::bit_cast<std::uint32_t>(v); }
std::uint32_t i32_word(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// A factor as a single, or 0.0 when it or its single is not finite.
std::uint32_t finite_factor_word(double f) {
  const float s = f64_to_f32(f);
  return std::isfinite(f) && std::isfinite(s) ? f32_word(s) : f32_word(0.0f);
}

std::uint32_t rgb_word(const Rgb8& c) {
  return std::uint32_t{c.r} | (std::uint32_t{c.g} << 8) | (std::uint32_t{c.b} << 16) |
         (0xFFu << 24);
}

// A centring factor clamped to 0..=1, in 16.16 fixed point.
std::uint32_t centring_word(double c) {
  const double clamped = std::isnan(c) ? 0.0 : std::clamp(c, 0.0, 1.0);
  return static_cast<std::uint32_t>(clamped * 65536.0);
}

void push_blur(std::vector<std::uint32_t>& w, const BlurPassParams& p) {
  w.insert(w.end(), {p.radius, p.centre_weight, p.edge_weight});
}

template <std::size_t N>
void push_kernel(std::vector<std::uint32_t>& w, const std::array<float, N>& kernel, float scale,
                 float offset) {
  for (float k : kernel) w.push_back(f32_word(k / scale));
  const bool integral = std::isfinite(offset) && std::trunc(offset) == offset &&
                        offset >= -2147483648.0f && static_cast<double>(offset) < 2147483648.0;
  w.push_back(integral ? i32_word(static_cast<std::int32_t>(offset)) : 0);
  w.push_back(0);
}

bool lut_mode_ok(PixelMode m) {
  return m == PixelMode::RGB || m == PixelMode::RGBA || m == PixelMode::CMYK;
}

bool color3d_lut_supported(const op::Color3DLut& o) {
  for (std::uint32_t s : {o.size_x, o.size_y, o.size_z})
    if (s < 2 || s > 65) return false;
  if (o.channels != 3 && o.channels != 4) return false;
  if (!o.table) return false;
  const std::uint64_t expected =
      std::uint64_t{o.size_x} * o.size_y * o.size_z * o.channels;
  if (o.table->size() != expected) return false;
  for (double v : *o.table)
    if (!std::isfinite(v)) return false;
  return lut_mode_ok(o.source_mode) && lut_mode_ok(o.target_mode);
}

}  // namespace

bool gpu_shader_contract_is_supported(const PipelineOp& op) {
  return op.visit([](const auto& o) -> bool {
    using T = std::decay_t<decltype(o)>;
    if constexpr (std::is_same_v<T, op::Convert>) {
      return pool_gpu::gpu_convert_target_word(o.target).has_value() && !o.dither && !o.matrix;
    } else if constexpr (std::is_same_v<T, op::Filter3x3> || std::is_same_v<T, op::Filter5x5>) {
      return gpu_filter_kernel_is_exact(o.kernel, o.scale, o.offset) ||
             gpu_filter_rational_denominator(o.kernel, o.scale, o.offset);
    } else if constexpr (std::is_same_v<T, op::Colorize>) {
      if (o.blackpoint > o.whitepoint) return false;
      return !o.mid || (o.blackpoint <= o.midpoint && o.midpoint <= o.whitepoint);
    } else if constexpr (std::is_same_v<T, op::Add> || std::is_same_v<T, op::Subtract>) {
      return std::isfinite(o.scale) && std::isfinite(o.offset);
    } else if constexpr (std::is_same_v<T, op::Brightness>) {
      return std::isfinite(o.factor) &&
             (o.factor <= 0.0 || gpu_brightness_factor_int(o.factor).has_value());
    } else if constexpr (std::is_same_v<T, op::Contrast> ||
                         std::is_same_v<T, op::ColorSaturation>) {
      return std::isfinite(o.factor) && std::isfinite(f64_to_f32(o.factor));
    } else if constexpr (std::is_same_v<T, op::BlendModule>) {
      return std::isfinite(o.alpha) && std::isfinite(f64_to_f32(o.alpha));
    } else if constexpr (std::is_same_v<T, op::Sharpness>) {
      return gpu_sharpness_factor_int(o.factor).has_value();
    } else if constexpr (std::is_same_v<T, op::Color3DLut>) {
      return color3d_lut_supported(o);
    } else if constexpr (std::is_same_v<T, op::PutAlpha> || std::is_same_v<T, op::PutAlphaData>) {
      return o.mode.code() < 7;
    } else {
      return true;
    }
  });
}

std::vector<std::uint32_t> extract_params(const PipelineOp& op) {
  std::vector<std::uint32_t> w;
  op.visit([&w](const auto& o) {
    using T = std::decay_t<decltype(o)>;
    if constexpr (std::is_same_v<T, op::Resize> || std::is_same_v<T, op::ResizeBox> ||
                  std::is_same_v<T, op::Thumbnail> || std::is_same_v<T, op::Contain>) {
      w = {o.width, o.height};
    } else if constexpr (std::is_same_v<T, op::Reduce>) {
      w = {o.factor_x, o.factor_y};
    } else if constexpr (std::is_same_v<T, op::RankFilter>) {
      w = {o.size, o.rank};
    } else if constexpr (std::is_same_v<T, op::Offset>) {
      w = {i32_word(o.x), i32_word(o.y)};
    } else if constexpr (std::is_same_v<T, op::Crop>) {
      const auto l = i32_word(o.box.left), t = i32_word(o.box.upper);
      w = {l, t, i32_word(o.box.right) - l, i32_word(o.box.lower) - t};
    } else if constexpr (std::is_same_v<T, op::Rotate>) {
      // The stored angle as it is; the rotate shader's units are its own.
      w = {f32_word(f64_to_f32(std::cos(o.angle))),
           f32_word(f64_to_f32(std::sin(o.angle))), o.fill.value_or(0),
           o.expand ? 1u : 0u};
    } else if constexpr (std::is_same_v<T, op::Transpose>) {
      w = {static_cast<std::uint32_t>(o.method)};
    } else if constexpr (std::is_same_v<T, op::Convert>) {
      w = {pool_gpu::gpu_convert_target_word(o.target).value_or(0)};
    } else if constexpr (std::is_same_v<T, op::Filter3x3> || std::is_same_v<T, op::Filter5x5>) {
      push_kernel(w, o.kernel, o.scale, o.offset);
    } else if constexpr (std::is_same_v<T, op::GaussianBlur>) {
      const BlurPassParams p = separable_gaussian_blur_params(o.radius);
      push_blur(w, p);
      push_blur(w, p);
    } else if constexpr (std::is_same_v<T, op::BoxBlur>) {
      const std::uint32_t r = std::min<std::uint32_t>(o.radius, 64);
      const BlurPassParams p{r, BLUR_WEIGHT_ONE / (2 * r + 1), 0};
      push_blur(w, p);
      push_blur(w, p);
    } else if constexpr (std::is_same_v<T, op::BoxBlurSeparable>) {
      push_blur(w, separable_box_blur_params_f32(o.radius_x).value_or(BlurPassParams{}));
      push_blur(w, separable_box_blur_params_f32(o.radius_y).value_or(BlurPassParams{}));
    } else if constexpr (std::is_same_v<T, op::MedianFilter> ||
                         std::is_same_v<T, op::MaxFilter> || std::is_same_v<T, op::MinFilter>) {
      w = {o.size};
    } else if constexpr (std::is_same_v<T, op::Autocontrast>) {
      w = {f32_word(f64_to_f32(o.cutoff))};
    } else if constexpr (std::is_same_v<T, op::Posterize>) {
      w = {o.bits};
    } else if constexpr (std::is_same_v<T, op::Solarize>) {
      w = {o.threshold};
    } else if constexpr (std::is_same_v<T, op::Constant>) {
      w = {o.value};
    } else if constexpr (std::is_same_v<T, op::CompositeModule>) {
      w = {o.mask_alpha ? 1u : 0u};
    } else if constexpr (std::is_same_v<T, op::ExtractBand>) {
      w = {o.band};
    } else if constexpr (std::is_same_v<T, op::Colorize>) {
      w = {rgb_word(o.black), rgb_word(o.white), rgb_word(o.mid.value_or(o.black)),
           o.blackpoint, o.midpoint, o.whitepoint, o.mid ? 1u : 0u};
    } else if constexpr (std::is_same_v<T, op::Cover> || std::is_same_v<T, op::Fit>) {
      w = {o.width, o.height, 0, 0};
    } else if constexpr (std::is_same_v<T, op::Pad>) {
      w = {o.width, o.height, o.fill.value_or(255u << 24), centring_word(o.centering.x),
           centring_word(o.centering.y), 65536, 65536};
    } else if constexpr (std::is_same_v<T, op::Scale>) {
      w = {common::saturating_cast<std::uint32_t>(o.factor * 65536.0)};
    } else if constexpr (std::is_same_v<T, op::Expand>) {
      w = {i32_word(o.border), o.fill};
    } else if constexpr (std::is_same_v<T, op::CropBorder>) {
      w = {i32_word(o.border)};
    } else if constexpr (std::is_same_v<T, op::Add> || std::is_same_v<T, op::Subtract>) {
      const auto lut = gpu_chops_affine_lut(std::is_same_v<T, op::Subtract>, o.scale, o.offset);
      w.assign(lut.begin(), lut.end());
    } else if constexpr (std::is_same_v<T, op::Brightness>) {
      w = {gpu_brightness_factor_int(o.factor).value_or(0)};
    } else if constexpr (std::is_same_v<T, op::Contrast> ||
                         std::is_same_v<T, op::ColorSaturation>) {
      w = {finite_factor_word(o.factor)};
    } else if constexpr (std::is_same_v<T, op::BlendModule>) {
      w = {finite_factor_word(o.alpha)};
    } else if constexpr (std::is_same_v<T, op::Sharpness>) {
      w = {gpu_sharpness_factor_int(o.factor).value_or(0)};
    } else if constexpr (std::is_same_v<T, op::Paste>) {
      w = {i32_word(std::max(o.width, 0)), i32_word(std::max(o.height, 0)), i32_word(o.left),
           i32_word(o.top), o.mask ? 1u : 0u, o.mask_from_alpha ? 1u : 0u};
    } else if constexpr (std::is_same_v<T, op::Merge>) {
      w = {static_cast<std::uint32_t>(o.bands ? o.bands->size() : 0)};
    } else if constexpr (std::is_same_v<T, op::Color3DLut>) {
      w = {o.size_x, o.size_y, o.size_z};
    } else if constexpr (std::is_same_v<T, op::Transform>) {
      w = {o.width, o.height};
      for (std::size_t i = 0; i < 6; ++i) {
        const double c = o.data && i < o.data->size() ? (*o.data)[i] : 0.0;
        w.push_back(f32_word(f64_to_f32(c)));
      }
      std::uint32_t fill = 0;
      if (o.fill_index) fill = (255u << 24) + *o.fill_index;
      else if (o.fill_color) fill = *o.fill_color;
      w.push_back(fill);
      // The shader's filter_code word: the sampling filter (the method
      // follows in words of the GPU layer's own).
      w.push_back(static_cast<std::uint32_t>(o.filter));
    } else if constexpr (std::is_same_v<T, op::PutPixel>) {
      w = {i32_word(o.x), i32_word(o.y), o.value};
    } else if constexpr (std::is_same_v<T, op::PutData>) {
      w = {static_cast<std::uint32_t>(o.data ? o.data->size() : 0), o.mode.code()};
    } else if constexpr (std::is_same_v<T, op::PutAlpha>) {
      w = {o.alpha, o.mode.code()};
    } else if constexpr (std::is_same_v<T, op::PutAlphaData>) {
      w = {0, o.mode.code()};
    }
  });
  return w;
}

}  // namespace quarne::compute
