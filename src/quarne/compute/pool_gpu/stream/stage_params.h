// What the byte, paste and relocation stages of a streamed graph dispatch:
// the shader, the parameter words and the workgroup grid, worked out from a
// planned operation before anything is recorded on the device.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "quarne/compute/pool_gpu/planners.h"
#include "quarne/compute/pool_gpu/stream/planner.h"
#include "quarne/error.h"

namespace quarne::compute::pool_gpu::stream {

// Widest row of a byte stage's word rectangle.
inline constexpr std::uint32_t BYTE_STAGE_ROW_WORDS = 1024;

struct StageDispatch {
  std::string_view variant;
  std::string_view shader_file;
  std::vector<std::uint32_t> params;
  WorkgroupGrid groups;
};

// Byte stage: words R, rows, gpu_mode::BYTES, N, then the operation's extra word (a blend
// is padded to eight words); 16 × 16 invocations a workgroup.
Result<StageDispatch> byte_stage_dispatch(const PlannedOp& planned, std::uint32_t max_groups);

// Paste of the auxiliary plan's output into the current image.
Result<StageDispatch> paste_stage_dispatch(const PlannedOp& planned, std::uint32_t max_groups);

// Native RGB blur: w, h, 2, the grid flags (16 when groups tile rows), then
// the horizontal and vertical radius, weight and edge weight; `passes` runs
// of the horizontal shader, then as many of the vertical one (none for a
// separable box of 0 passes, which leaves the image as it is). The limits
// and `capacity_words` (the working buffers' words) bound the grid.
struct RgbBlurDispatch {
  std::vector<std::uint32_t> params;
  WorkgroupGrid groups;
  std::uint32_t passes = 0;
};
Result<RgbBlurDispatch> rgb_blur_stage_dispatch(const PlannedOp& planned,
                                                const DeviceLimits& limits,
                                                std::uint64_t capacity_words);

// Relocation: w, h, destination width and height, channels, opcode,
// offset x, offset y, fill.
Result<StageDispatch> relocation_stage_dispatch(const PlannedOp& planned,
                                                std::uint32_t max_groups);

}  // namespace quarne::compute::pool_gpu::stream
