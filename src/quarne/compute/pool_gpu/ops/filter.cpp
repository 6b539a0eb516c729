// The GPU rows of the neighbourhood filters and blurs.
#include "quarne/compute/pool_gpu/op_table.h"

namespace quarne::compute::pool_gpu {
namespace {

using S = GpuShader;

constexpr GpuOp ROWS[] = {
    {.kind = OpKind::Filter3x3, .shader = S::Filter, .flags = GPU_DECIDED_PER_BATCH},
    {.kind = OpKind::Filter5x5, .shader = S::Filter, .flags = GPU_DECIDED_PER_BATCH},
    {.kind = OpKind::MedianFilter, .shader = S::Filter},
    {.kind = OpKind::MaxFilter, .shader = S::Filter},
    {.kind = OpKind::MinFilter, .shader = S::Filter},
    {.kind = OpKind::RankFilter, .shader = S::Filter},
    {.kind = OpKind::Sharpness, .shader = S::Filter},
    // One horizontal and one vertical pass for each box pass: three for the
    // Gaussian's, the separable blur's own count (the planner's).
    {.kind = OpKind::BoxBlur, .shader = S::Blur, .dispatches = 2},
    {.kind = OpKind::GaussianBlur, .shader = S::Blur, .dispatches = 6},
    {.kind = OpKind::BoxBlurSeparable, .shader = S::Blur},
};

}  // namespace

std::span<const GpuOp> filter_gpu_ops() { return ROWS; }

}  // namespace quarne::compute::pool_gpu
