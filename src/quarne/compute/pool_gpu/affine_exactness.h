// Affine transforms the GPU may run with the CPU's result: nearest sampling
// in 16.16 fixed point, and maps whose every output pixel falls outside the
// source (the GPU then writes only the fill). Plain yes-or-no predicates.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// Output pixel (x, y) samples at (A x + B y + C, D x + E y + F) in 16.16
// fixed point.
struct NearestAffinePlan {
  std::int64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  bool operator==(const NearestAffinePlan&) const = default;
};

// The plan of the six coefficients over a dst_w × dst_h output; 16-bit grey
// offsets the origin by half a pixel and needs every coefficient to be an
// exact 16.16 value. None when a value is not finite, leaves 32 bits or
// would overflow while stepping across the output.
std::optional<NearestAffinePlan> gpu_nearest_affine_plan(std::span<const double> m, bool luma16,
                                                         std::uint32_t dst_w,
                                                         std::uint32_t dst_h);

// Whether the GPU's fixed-point nearest sampling of an affine Transform
// equals the CPU result on a src_w × src_h source of this storage and mode.
bool gpu_nearest_affine_is_exact(const PipelineOp& op, raster::DynamicVariant storage,
                                 std::optional<Mode> mode, std::uint32_t src_w,
                                 std::uint32_t src_h);

// The same for a nearest affine Transform on 8-bit L, LA, RGB or RGBA
// storage (the mode text, when given, naming that storage).
bool gpu_plain_affine_nearest_is_exact(const PipelineOp& op, raster::DynamicVariant storage,
                                       std::optional<Mode> mode,
                                       std::uint32_t src_w, std::uint32_t src_h);

// Whether every output pixel of an affine Transform takes the fill colour on
// both the CPU and the GPU.
bool gpu_transform_all_fill_is_exact(const PipelineOp& op, raster::DynamicVariant storage,
                                     std::optional<Mode> mode, std::uint32_t src_w,
                                     std::uint32_t src_h);

}  // namespace quarne::compute::pool_gpu
