// CPU entry of Transform: affine, perspective, quad and mesh mappings with
// nearest, bilinear and bicubic sampling over every storage a pipeline carries.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::effects {

// 16.16 fixed-point stepping of nearest affine sampling; the vector and GPU
// back ends use these exact values.
struct AffineFixedSteps {
  std::int64_t col_dx = 0;
  std::int64_t row_dx = 0;
  std::int64_t start_x = 0;
  std::int64_t col_dy = 0;
  std::int64_t row_dy = 0;
  std::int64_t start_y = 0;
  bool operator==(const AffineFixedSteps&) const = default;
};

// None for a matrix without rotation or shear (b = d = 0), or when a mapped
// corner of the output rectangle reaches ±32768.
std::optional<AffineFixedSteps> affine_nearest_fixed(std::span<const double, 6> m,
                                                     std::uint32_t width, std::uint32_t height);

EntryResult transform(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

EntryResult op_transform(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                         TransformMethod method, std::span<const double> data,
                         ResampleFilter filter, std::optional<std::uint32_t> fill,
                         bool clear_outside, const ModeArg& mode);

// 32-bit samplers for positions inside the sw × sh plane.
std::int32_t sample_transform_i32(std::span<const std::int32_t> plane, std::uint32_t sw,
                                  std::uint32_t sh, ResampleFilter filter, double u, double v);
float sample_transform_f32(std::span<const float> plane, std::uint32_t sw, std::uint32_t sh,
                           ResampleFilter filter, double u, double v);

}  // namespace quarne::compute::pool_cpu::ops::effects
