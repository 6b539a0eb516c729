// CPU entry of Rotate: exact quarter and half turns, and arbitrary angles
// through an inverse affine matrix with nearest (16.16 fixed point),
// bilinear or bicubic sampling.
#pragma once
#include <optional>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::geometry {

ops::EntryResult rotate(const ops::DynamicImage& image, const PipelineOp& op,
                        const ops::ModeArg& mode);

// Square sources only: direction 0 a quarter turn counter-clockwise, 1 clockwise.
ops::EntryResult rotate_90_non_expand(const ops::DynamicImage& image, int direction);

// The inverse matrix a0..a5 and output size of a rotation by `angle` degrees
// (already reduced) of a W × H source.
struct RotationGeometry {
  double a[6] = {};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
RotationGeometry rotation_geometry(std::uint32_t W, std::uint32_t H, double angle, bool expand,
                                   const std::optional<FloatPair>& center,
                                   const std::optional<FloatPair>& translate);
// The same, except that an expanded side that is not finite, negative or
// beyond the unsigned 32-bit range gives none instead of saturating.
std::optional<RotationGeometry> rotation_geometry_checked(
    std::uint32_t W, std::uint32_t H, double angle, bool expand,
    const std::optional<FloatPair>& center, const std::optional<FloatPair>& translate);

ops::EntryResult rotate_arbitrary_generic(const ops::DynamicImage& image, bool expand,
                                          std::optional<PackedColor> fill, ResampleFilter filter,
                                          bool nearest, double angle,
                                          const std::optional<FloatPair>& center,
                                          const std::optional<FloatPair>& translate,
                                          const ops::ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::geometry
