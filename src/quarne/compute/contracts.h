// The numbers behind the GPU shaders' exactness: which filter kernels,
// brightness and sharpness factors a shader reproduces exactly, the blur
// passes' fixed-point weights and the channel operations' byte table.
// Everything here is pure: no image, no device, no shared state.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quarne::compute {

// Fixed point with 24 fractional bits: 16,777,216 stands for 1.
inline constexpr std::uint32_t BLUR_WEIGHT_ONE = 16'777'216;

struct BlurPassParams {
  std::uint32_t radius = 0;
  std::uint32_t centre_weight = BLUR_WEIGHT_ONE;
  std::uint32_t edge_weight = 0;
  friend bool operator==(const BlurPassParams&, const BlurPassParams&) = default;
};

// The two kernel predicates take 9 or 25 weights.
bool gpu_filter_kernel_is_exact(std::span<const float> weights, float scale, float offset);
bool gpu_filter_rational_denominator(std::span<const float> weights, float scale, float offset);

std::optional<std::uint32_t> gpu_brightness_factor_int(double factor);
std::optional<std::uint32_t> gpu_sharpness_factor_int(double factor);

std::optional<BlurPassParams> separable_box_blur_params_f32(float radius);
std::optional<std::uint32_t> separable_gaussian_blur_radius(float sigma);
BlurPassParams separable_gaussian_blur_params(float sigma);

std::array<std::uint32_t, 128> gpu_chops_affine_lut(bool subtract, double scale, double offset);

}  // namespace quarne::compute
