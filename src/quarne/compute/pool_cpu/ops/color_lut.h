// CPU entry of Color3DLut: trilinear interpolation of a 3-D colour table in
// fixed point, and the table preparation the other back ends share.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::color_lut {

// A table value as a signed 10.6 fixed-point sample relative to 255.
std::int16_t prepare_value(double v);
std::vector<std::int16_t> prepare_table(std::span<const double> table);

// The table in fixed point with its axis scales and strides.
struct PreparedLut {
  std::vector<std::int16_t> table;
  std::uint32_t scale_r = 0, scale_g = 0, scale_b = 0;  // p = scale × sample: index p >> 18
  std::size_t channels = 0, stride_g = 0, stride_b = 0;
};
PreparedLut prepare_lut(const op::Color3DLut& o);
std::uint32_t axis_scale(std::uint32_t size);
// ((32768 − w)·a + w·b) >> 15.
inline std::int32_t lerp(std::int32_t a, std::int32_t b, std::int32_t w) {
  return (a * (32768 - w) + b * w) >> 15;
}
// Output bytes 0 .. channels − 1 of the pixel (r, g, b).
void interpolate_pixel(const PreparedLut& lut, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                       std::uint8_t* out);

EntryResult color3d_lut(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::color_lut
