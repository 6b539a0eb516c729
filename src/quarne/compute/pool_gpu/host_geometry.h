// The size of the image after each operation of a GPU batch, and the
// rotation and pad geometry the GPU routes sample with. Pure functions of
// their arguments: buffers, grids and work estimates are planned from them
// before anything reaches the device.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>

#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

using Dims = std::pair<std::uint32_t, std::uint32_t>;

// The output size of one operation on a w × h input: the host's own rule
// (op_output_size). None means the size is not known, and the batch stays
// off the device.
std::optional<Dims> op_output_dims(const PipelineOp& op, std::uint32_t w, std::uint32_t h);

// Output pixel (x, y) samples the source at (a x + b y + c, d x + e y + f);
// e always equals a.
struct RotationMatrix {
  double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The inverse matrix of a rotation by `angle` degrees and, with expand, the
// enlarged size; none when that size is not representable.
std::optional<RotationMatrix> gpu_rotate_affine(bool expand,
                                                const std::optional<FloatPair>& center,
                                                const std::optional<FloatPair>& translate,
                                                std::uint32_t w, std::uint32_t h, double angle);

// Where a Pad puts the resized picture inside its target; one offset is 0.
struct PadGeometry {
  std::uint32_t inner_width = 0;
  std::uint32_t inner_height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const PadGeometry&) const = default;
};

// None for any operation but Pad, for a zero side, and for a contained size
// with a zero or unrepresentable side.
std::optional<PadGeometry> gpu_pad_geometry(const PipelineOp& op, std::uint32_t w,
                                            std::uint32_t h);

}  // namespace quarne::compute::pool_gpu
