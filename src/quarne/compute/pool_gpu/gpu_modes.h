// The transport mode codes the GPU shaders are given, and what each code's
// pixel words hold: one table (gpu_modes.def) shared with the WGSL, so host
// and shaders cannot disagree on what a code means.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarne/mode.h"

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

// The code a mode travels under whatever its storage; none for the modes
// whose storage decides ("L", "LA", "RGB", "RGBA", the premultiplied modes
// and "LAB" travel as their bytes are laid out).
constexpr std::optional<std::uint32_t> gpu_mode_of(Mode m) {
  switch (m) {
    case Mode::One:
    case Mode::P: return gpu_mode::L;
    case Mode::PA: return gpu_mode::LA;
    case Mode::HSV:
    case Mode::YCbCr: return gpu_mode::RGB;
    case Mode::CMYK: return gpu_mode::CMYK;
    case Mode::I16:
    case Mode::I16L:
    case Mode::I16B:
    case Mode::I16N: return gpu_mode::I16;
    case Mode::RGBX: return gpu_mode::RGBX;
    case Mode::I: return gpu_mode::I;
    case Mode::F: return gpu_mode::F;
    default: return std::nullopt;
  }
}

// The target word convert.wgsl reads (its TO_ constants); none for the
// targets it does not compute ("P", "1" and modes no conversion records).
constexpr std::optional<std::uint32_t> gpu_convert_target_word(Mode target) {
  switch (target) {
    case Mode::L: return 0;
    case Mode::LA: return 1;
    case Mode::RGB: return 2;
    case Mode::RGBA: return 3;
    case Mode::CMYK: return 4;
    case Mode::YCbCr: return 5;
    case Mode::HSV: return 6;
    case Mode::I: return 7;
    case Mode::F: return 8;
    default: return std::nullopt;
  }
}

// The mode word put_data.wgsl, put_alpha_words.wgsl and the put-alpha
// contract read for a pixel write's recorded mode (put_data.wgsl's
// channels(), CMYK as 6); none for modes no pixel write records.
constexpr std::optional<std::uint32_t> gpu_pixel_mode_word(Mode m) {
  switch (m) {
    case Mode::L: return 0;
    case Mode::LA: return 1;
    case Mode::RGB: return 2;
    case Mode::RGBA: return 3;
    case Mode::P: return 4;
    case Mode::PA: return 5;
    case Mode::CMYK: return 6;
    case Mode::One: return 7;
    case Mode::YCbCr: return 8;
    case Mode::HSV: return 9;
    case Mode::I: return 10;
    case Mode::F: return 11;
    default: return std::nullopt;
  }
}
// The word sent for a mode that has none: past every constant the shaders test.
inline constexpr std::uint32_t GPU_NO_PIXEL_MODE_WORD = 12;

}  // namespace quarne::compute::pool_gpu
