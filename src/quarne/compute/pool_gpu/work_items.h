// How much shader work one operation costs, in work items, so that a chunk's
// summed work can be bounded before it is submitted.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarne/mode.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

// The estimate for an in_w × in_h input and out_w × out_h output; none when
// the operation's parameters give no bounded estimate. Saturates at 2^64 - 1.
std::optional<std::uint64_t> gpu_shader_work_items(const PipelineOp& op, std::uint32_t in_w,
                                                   std::uint32_t in_h, std::uint32_t out_w,
                                                   std::uint32_t out_h,
                                                   std::optional<Mode> mode);

}  // namespace quarne::compute::pool_gpu
