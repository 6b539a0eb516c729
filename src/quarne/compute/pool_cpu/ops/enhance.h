// CPU entries of the enhancers (Brightness, Contrast, ColorSaturation,
// Sharpness) and the contrast table the other back ends share.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::enhance {

// Byte clamp of the enhancers: clamp to 0..255, truncate; NaN gives 0.
std::uint8_t clamp_byte(double x);
std::uint8_t clamp_byte(float x);

// Grey of an 8-bit R, G, B triple.
inline std::uint8_t grey(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint8_t>((r * 19595 + g * 38470 + b * 7471 + 32768) >> 16);
}

// Grey of a CMYK pixel's RGB form.
std::uint8_t cmyk_grey(std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k);

// c(f × (x − d) + d) in single precision with one rounding.
std::uint8_t fused_blend(float f, std::uint8_t x, std::uint8_t d);

// What a contrast table needs of an image: its band count, its alpha band and
// the degenerate byte of each band.
struct ContrastBase {
  unsigned bands = 0;
  std::optional<unsigned> alpha;
  std::array<std::uint8_t, 4> degenerate{};
};

// The base of the natural 8-bit layouts; none for every other storage and mode.
std::optional<ContrastBase> contrast_base(const DynamicImage& image, const ModeArg& mode);
// bands × 256 entries, band after band.
std::vector<std::uint8_t> contrast_lut(const ContrastBase& base, double factor);

// The samples with their first `colour` channels sharpened by f; none when the
// buffer is not exactly height × width × channels bytes or channels < colour.
std::optional<std::vector<std::uint8_t>> sharpness_native_bytes(
    std::span<const std::uint8_t> samples, std::uint32_t width, std::uint32_t height,
    unsigned channels, float factor, unsigned colour);

EntryResult brightness(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult contrast(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult color_saturation(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult sharpness(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::enhance
