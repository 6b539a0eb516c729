// Which perspective, quad and mesh transforms the GPU may run with the CPU's
// result, and the per-pixel geometry words of the road that samples at
// host-computed positions.
//
// Two roads: the uniform shader evaluates the map itself in single
// precision, admitted only by special-case rules or by replaying, pixel by
// pixel, the shader's arithmetic against the CPU's own position routine; the
// geometry shader only samples, at positions the host computed with that
// same routine. Every predicate is a plain yes or no: a non-finite value, an
// out-of-range size or a missing coefficient answers no.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

using TransformMode = std::optional<Mode>;

// Output pixels of the geometry road (13 words, 52 bytes each).
inline constexpr std::uint64_t GEOMETRY_MAX_PIXELS = 2'581'110;
inline constexpr std::uint64_t GEOMETRY_WORDS_PER_PIXEL = 13;
// Output pixels the uniform replay visits, and the largest side it takes.
inline constexpr std::uint64_t UNIFORM_REPLAY_MAX_PIXELS = 1'048'576;
inline constexpr std::uint32_t TRANSFORM_MAX_SIDE = 16'777'216;

// Geometry word kinds.
inline constexpr std::uint32_t GEOMETRY_FILL = 0;
inline constexpr std::uint32_t GEOMETRY_SAMPLE = 1;
inline constexpr std::uint32_t GEOMETRY_ZERO = 2;

// ---- the geometry road -------------------------------------------------------

bool gpu_transform_geometry_is_admitted(const PipelineOp& op, TransformMode mode,
                                        std::uint32_t src_w, std::uint32_t src_h);

// The words of one output pixel whose source position is (sx, sy), written
// into `words` (the whole table of an output `dst_w` wide). A pixel index
// past the table is an InternalError.
struct GeometryPixel {
  std::uint32_t x = 0, y = 0;
  bool fill_flag = false;
  double sx = 0, sy = 0;
};
Result<void> gpu_geometry_pixel_words(std::span<std::uint32_t> words, std::uint32_t dst_w,
                                      const GeometryPixel& p, std::uint32_t src_w,
                                      std::uint32_t src_h, ResampleFilter filter);

// The whole table: 13 words per output pixel, row-major. ValueError when the
// transform is not admitted to the road ("GPU transform geometry exceeds
// bounded storage or sample layout"), InternalError for an operation other
// than Transform ("GPU geometry requires a transform").
Result<std::vector<std::uint32_t>> gpu_transform_geometry_words(const PipelineOp& op,
                                                                std::uint32_t src_w,
                                                                std::uint32_t src_h,
                                                                TransformMode mode);

// ---- the uniform road --------------------------------------------------------

// The storage must match the mode text, then as gpu_projective_uniform_is_exact
// (`uniform` when the caller has its answer).
bool gpu_projective_nearest_is_exact(const PipelineOp& op, raster::DynamicVariant storage,
                                     TransformMode mode, std::uint32_t src_w,
                                     std::uint32_t src_h,
                                     std::optional<bool> uniform = std::nullopt);
bool gpu_projective_uniform_is_exact(const PipelineOp& op, TransformMode mode,
                                     std::uint32_t src_w, std::uint32_t src_h);

// Supporting rules. `c` is the coefficient list, (dst_w, dst_h) the output.
bool gpu_projective_filtered_constant_is_admitted(const op::Transform& t, TransformMode mode,
                                                  std::uint32_t src_w, std::uint32_t src_h);
bool gpu_projective_filtered_relocation_is_admitted(const op::Transform& t, TransformMode mode);
bool gpu_quad_constant_map_is_admitted(std::span<const double> c);
bool gpu_mesh_constant_map_is_admitted(std::span<const double> c, std::uint32_t dst_w,
                                       std::uint32_t dst_h);
bool gpu_quad_unit_relocation_is_admitted(std::span<const double> c, std::uint32_t dst_w,
                                          std::uint32_t dst_h);
bool gpu_mesh_unit_relocation_is_admitted(std::span<const double> c, std::uint32_t dst_w,
                                          std::uint32_t dst_h);
bool gpu_perspective_signed_unit_relocation_is_admitted(std::span<const double> c);
// Every intermediate of the shader's corner formula at pixel (x, y) is finite.
bool gpu_quad_shader_arithmetic_is_finite(std::span<const double> c, std::uint32_t dst_w,
                                          std::uint32_t dst_h, std::uint32_t x, std::uint32_t y);
bool gpu_mesh_shader_arithmetic_is_finite(std::span<const double> c, std::uint32_t x,
                                          std::uint32_t y);

namespace testing {
// How many uniform replays of a map this thread ran (tests only).
std::uint64_t uniform_replays_on_this_thread();
}  // namespace testing

}  // namespace quarne::compute::pool_gpu
