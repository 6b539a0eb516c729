// The GPU rows of geometry: resizes, crops, pads, flips, transposes and
// transforms. Rotate, Thumbnail, Contain, Cover and Scale have no shader of
// their own: normalisation turns them into the operations that have.
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/param_words.h"

namespace quarne::compute::pool_gpu {
namespace {

using S = GpuShader;

constexpr GpuByteStage DUPLICATE_BYTES{"__internal_duplicate_native_bytes", "duplicate.wgsl"};

constexpr GpuOp ROWS[] = {
    // Resize's count depends on its filter, mode and ratio (the planner's).
    {.kind = OpKind::Resize, .shader = S::Plain, .words = gpu_resize_words,
     .flags = GPU_RESIZE_PASSES},
    {.kind = OpKind::ResizeBox, .shader = S::Plain, .uniform_words = 8,
     .words = gpu_resize_box_words, .flags = GPU_RESIZE_PASSES | GPU_DECIDED_PER_BATCH},
    {.kind = OpKind::Fit, .shader = S::Plain, .dispatches = 2, .uniform_words = 8,
     .words = gpu_fit_words, .flags = GPU_RESIZE_PASSES},
    // Pad's count depends on its geometry (the planner's).
    {.kind = OpKind::Pad, .shader = S::Plain, .uniform_words = 13, .words = gpu_pad_words,
     .flags = GPU_RESIZE_PASSES},
    {.kind = OpKind::Reduce, .shader = S::Plain, .words = gpu_reduce_words},
    {.kind = OpKind::Expand, .shader = S::Plain},
    {.kind = OpKind::Crop, .shader = S::Plain, .flags = GPU_MOVES_PIXELS},
    {.kind = OpKind::CropBorder, .shader = S::Plain, .flags = GPU_MOVES_PIXELS},
    {.kind = OpKind::Transpose, .shader = S::Plain, .words = gpu_transpose_words,
     .flags = GPU_MOVES_PIXELS},
    {.kind = OpKind::Flip, .shader = S::Plain, .flags = GPU_MOVES_PIXELS},
    {.kind = OpKind::Mirror, .shader = S::Plain, .flags = GPU_MOVES_PIXELS},
    {.kind = OpKind::Offset, .shader = S::Plain, .flags = GPU_MOVES_PIXELS},
    {.kind = OpKind::Duplicate, .shader = S::Plain, .flags = GPU_MOVES_PIXELS,
     .byte_stage = &DUPLICATE_BYTES},
    // Every Transform fills the shader's whole 22-word block.
    {.kind = OpKind::Transform, .shader = S::Plain, .uniform_words = 22,
     .words = gpu_transform_words, .flags = GPU_DECIDED_PER_BATCH},
    {.kind = OpKind::Rotate},
    {.kind = OpKind::Thumbnail},
    {.kind = OpKind::Contain, .flags = GPU_BECOMES_RESIZE},
    {.kind = OpKind::Cover, .flags = GPU_BECOMES_RESIZE},
    {.kind = OpKind::Scale, .flags = GPU_BECOMES_RESIZE},
};

}  // namespace

std::span<const GpuOp> geometry_gpu_ops() { return ROWS; }

}  // namespace quarne::compute::pool_gpu
