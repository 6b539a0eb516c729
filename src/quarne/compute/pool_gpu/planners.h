// Dispatch grids of the shader layouts that are not plain 16 × 16 tiles of
// the output (packed grey and grey-alpha words, packed grey resize passes,
// band extraction, grey Sharpness, separable blur passes), and the number of
// dispatches a chunk issues. `max` is the adapter's limit on workgroups per
// dimension.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

struct WorkgroupGrid {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const WorkgroupGrid&) const = default;
};

struct SharpnessGrid {
  WorkgroupGrid grid;
  bool row_grid = false;  // 64 × 16-pixel groups along rows, else folded 1024-pixel groups
};

Result<WorkgroupGrid> plan_packed_luma_dispatch(std::uint32_t w, std::uint32_t h,
                                                std::uint32_t max);
Result<WorkgroupGrid> plan_packed_la_dispatch(std::uint32_t w, std::uint32_t h,
                                              std::uint32_t max);
Result<WorkgroupGrid> plan_packed_luma_resize_dispatch(std::uint32_t w, std::uint32_t h,
                                                       std::uint32_t max);
Result<WorkgroupGrid> plan_extract_band_dispatch(std::uint32_t w, std::uint32_t h,
                                                 std::uint32_t max);
Result<SharpnessGrid> plan_sharpness_l_dispatch(std::uint32_t w, std::uint32_t h,
                                                std::uint32_t max);
// Clamped to the limit, never refused unless the limit is 0.
Result<WorkgroupGrid> plan_blur_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t max);

// Whether a Pad of a packed grey (or grey-alpha) w × h image fits the
// adapter in one dispatch per pass.
bool gpu_packed_luma_pad_dispatch_supported(const PipelineOp& op, std::uint32_t w,
                                            std::uint32_t h, std::uint32_t max);
bool gpu_packed_la_pad_dispatch_supported(const PipelineOp& op, std::uint32_t w,
                                          std::uint32_t h, std::uint32_t max);

// A filtered Pad of an "RGBX" image letterboxed vertically: the vertical
// resize pass writes straight into the canvas, with no separate placement.
bool gpu_pad_rgbx_letterbox(const PipelineOp& op, const PadGeometry& g,
                            std::optional<Mode> mode, std::uint32_t w,
                            std::uint32_t h);

// Dispatches a chunk of operations issues from a w × h input; 0 when empty.
std::uint64_t gpu_dispatch_count(std::span<const PipelineOp> ops,
                                 std::optional<Mode> mode, std::uint32_t w,
                                 std::uint32_t h);

// Nearest resizes on these modes index the source directly, in one pass.
bool direct_index_nearest_mode(std::optional<Mode> mode);

}  // namespace quarne::compute::pool_gpu
