// The transport mode codes the GPU shaders are given, and what each code's
// pixel words hold: one table (gpu_modes.def) shared with the WGSL, so host
// and shaders cannot disagree on what a code means.
#pragma once
#include <cstdint>
#include <string_view>

namespace quarne::compute::pool_gpu {

struct GpuModeRow {
  std::string_view name;
  std::uint32_t code = 0;
  std::uint32_t bands = 0;
  bool is_grey = false;
  bool has_alpha = false;
  bool has_byte3_band = false;
  bool is_wide = false;
};

#define GPU_MODE_COLUMNS(...)
#define GPU_MODE(name, code, bands, grey, alpha, byte3, wide) \
  GpuModeRow{#name, code, bands, grey != 0, alpha != 0, byte3 != 0, wide != 0},
inline constexpr GpuModeRow GPU_MODE_ROWS[] = {
#include "quarne/compute/pool_gpu/gpu_modes.def"
};
#undef GPU_MODE

// The codes by name: gpu_mode::RGBA and so on.
namespace gpu_mode {
#define GPU_MODE(name, code, ...) inline constexpr std::uint32_t name = code;
#include "quarne/compute/pool_gpu/gpu_modes.def"
#undef GPU_MODE
}  // namespace gpu_mode
#undef GPU_MODE_COLUMNS

// The row of a code; a code outside the table has an all-false row.
constexpr GpuModeRow gpu_mode_row(std::uint32_t code) {
  for (const GpuModeRow& row : GPU_MODE_ROWS)
    if (row.code == code) return row;
  return GpuModeRow{};
}

constexpr bool gpu_mode_has_alpha(std::uint32_t code) { return gpu_mode_row(code).has_alpha; }
constexpr bool gpu_mode_is_wide(std::uint32_t code) { return gpu_mode_row(code).is_wide; }
constexpr bool gpu_mode_is_grey(std::uint32_t code) { return gpu_mode_row(code).is_grey; }

}  // namespace quarne::compute::pool_gpu
