// Output buffers and workgroup grids of the native-layout shaders that run
// 16 × 16 invocations a workgroup, each owning four consecutive output
// pixels: affine-nearest Transform of packed "L" and of packed multi-byte
// pixels, per-pixel operations on packed "RGB", and the two passes of a
// Cover of packed "L" or "LA". Pure host functions: a plan that the device
// cannot run, or whose shader arithmetic could overflow, is none.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/mode.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

// How a shader numbers its groups of four output pixels.
enum class NativeGridKind : std::uint8_t {
  Folded = 0,     // groups in order, folded into the grid: x + 16 · workgroups_x · y
  RowTiled = 1,   // x counts groups within a row, y counts rows (width a multiple of 4)
  None = 2,       // no plan
};

struct NativeOutputLayout {
  std::uint64_t output_buffer_size = 0;  // output bytes rounded up to a multiple of 4
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
  std::uint32_t output_word_count = 0;
  NativeGridKind kind = NativeGridKind::None;
  bool operator==(const NativeOutputLayout&) const = default;
};

struct NativeLumaTransformOutputPlan {
  std::uint64_t output_buffer_size = 0;  // pixels rounded up to a multiple of 4
  std::uint32_t workgroups_x = 0;        // always folded
  std::uint32_t workgroups_y = 0;
  std::uint32_t grid_row_length = 0;     // workgroups_x · 16
  std::uint32_t output_word_count = 0;
  bool operator==(const NativeLumaTransformOutputPlan&) const = default;
};

// The two passes of a packed Cover: r = ceil(width / (4 / channels)) words a row.
struct NativeCoverPackedDispatch {
  std::uint64_t output_bytes = 0;        // h · r · 4
  std::uint64_t intermediate_bytes = 0;  // source height · r · 4
  std::uint32_t vertical_grid_x = 0, vertical_grid_y = 0;
  std::uint32_t vertical_row_words = 0;
  std::uint32_t output_words = 0;
  std::uint32_t horizontal_grid_x = 0, horizontal_grid_y = 0;
  std::uint32_t horizontal_row_words = 0;
  std::uint32_t intermediate_words = 0;
  std::uint8_t channels = 1;
  bool operator==(const NativeCoverPackedDispatch&) const = default;
};

// The device limits a plan is checked against, and the working capacity in
// 32-bit words that the caller will bind.
struct NativePlanLimits {
  std::uint32_t max_workgroups = 0;  // per dimension
  std::uint64_t max_binding = 0;     // storage-buffer binding size
  std::uint64_t max_buffer = 0;
  std::uint64_t capacity_words = 0;
};

// The folded grid and buffer sizes of `pixels` one-byte pixels.
struct NativeExpandDispatch {
  std::uint64_t output_buffer_size = 0;
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
  std::uint32_t grid_row_length = 0;
  std::uint32_t output_word_count = 0;
  bool operator==(const NativeExpandDispatch&) const = default;
};
std::optional<NativeExpandDispatch> plan_native_expand_output_dispatch(std::uint64_t pixels,
                                                                       std::uint32_t max_workgroups);

// Whether the shader's 32-bit sums origin + x · step + y · step stay in range
// for every output pixel of a w × h output, with the map (a, b, c):
// c, (w-1)a + c, (h-1)b + c, (w-1)a + (h-1)b + c, (w-1)a and (h-1)b all
// within a signed 32-bit word, computed exactly.
bool native_affine_corners_fit(std::int64_t a, std::int64_t b, std::int64_t c, std::uint32_t w,
                               std::uint32_t h);

NativeOutputLayout plan_native_rgb_point_output(std::uint32_t width, std::uint32_t height,
                                                const NativePlanLimits& limits);
NativeOutputLayout plan_native_transform_output(std::span<const PipelineOp> ops,
                                                std::uint8_t channels,
                                                const NativePlanLimits& limits);
std::optional<NativeLumaTransformOutputPlan> plan_native_luma_transform_output(
    std::span<const PipelineOp> ops, const NativePlanLimits& limits);
std::optional<NativeCoverPackedDispatch> gpu_native_cover_packed_output_dispatch(
    std::span<const PipelineOp> ops, bool native_cover, std::uint8_t channels,
    std::optional<Mode> mode, std::uint32_t source_height,
    const NativePlanLimits& limits);

}  // namespace quarne::compute::pool_gpu
