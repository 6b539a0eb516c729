// The GPU rows of geometry: resizes, crops, pads, flips, transposes and
// transforms. Rotate, Thumbnail, Contain, Cover and Scale have no shader of
// their own: normalisation turns them into the operations that have.
#include <algorithm>
#include <cmath>

#include "common/checked.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/param_words.h"

namespace quarne::compute::pool_gpu {
namespace {

using S = GpuShader;
using Words = std::vector<std::uint32_t>;

std::uint32_t i32_word(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// ---- parameter words ----

// The output size (and two zeros where the shader reads a longer block).
template <class T>
void size_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<T>();
  w.insert(w.end(), {o.width, o.height});
}
template <class T>
void size_block_params(const PipelineOp& op, Words& w) {
  size_params<T>(op, w);
  w.insert(w.end(), {0u, 0u});
}
void reduce_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::Reduce>();
  w.insert(w.end(), {o.factor_x, o.factor_y});
}
void offset_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::Offset>();
  w.insert(w.end(), {i32_word(o.x), i32_word(o.y)});
}
// The box's corner and its size.
void crop_params(const PipelineOp& op, Words& w) {
  const auto& box = op.get_if<op::Crop>()->box;
  const auto l = i32_word(box.left), t = i32_word(box.upper);
  w.insert(w.end(), {l, t, i32_word(box.right) - l, i32_word(box.lower) - t});
}
void crop_border_params(const PipelineOp& op, Words& w) {
  w.push_back(i32_word(op.get_if<op::CropBorder>()->border));
}
void expand_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::Expand>();
  w.insert(w.end(), {i32_word(o.border), o.fill});
}
// The stored angle as it is; the rotate shader's units are its own.
void rotate_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::Rotate>();
  w.insert(w.end(), {gpu_f32_word(std::cos(o.angle)), gpu_f32_word(std::sin(o.angle)),
                     o.fill.value_or(0), o.expand ? 1u : 0u});
}
void transpose_params(const PipelineOp& op, Words& w) {
  w.push_back(static_cast<std::uint32_t>(op.get_if<op::Transpose>()->method));
}
void scale_params(const PipelineOp& op, Words& w) {
  w.push_back(common::saturating_cast<std::uint32_t>(op.get_if<op::Scale>()->factor * 65536.0));
}

// A centring factor clamped to 0..=1, in 16.16 fixed point.
std::uint32_t centring_word(double c) {
  const double clamped = std::isnan(c) ? 0.0 : std::clamp(c, 0.0, 1.0);
  return static_cast<std::uint32_t>(clamped * 65536.0);
}
void pad_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::Pad>();
  w.insert(w.end(), {o.width, o.height, o.fill.value_or(255u << 24), centring_word(o.centering.x),
                     centring_word(o.centering.y), 65536, 65536});
}

// The size, six coefficients, the fill and the sampling filter (the method
// follows in words of the batch's own).
void transform_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::Transform>();
  w.insert(w.end(), {o.width, o.height});
  for (std::size_t i = 0; i < 6; ++i)
    w.push_back(gpu_f32_word(o.data && i < o.data->size() ? (*o.data)[i] : 0.0));
  std::uint32_t fill = 0;
  if (o.fill_index) fill = (255u << 24) + *o.fill_index;
  else if (o.fill_color) fill = *o.fill_color;
  w.push_back(fill);
  w.push_back(static_cast<std::uint32_t>(o.filter));
}

constexpr GpuByteStage DUPLICATE_BYTES{"__internal_duplicate_native_bytes", "duplicate.wgsl"};

constexpr GpuOp ROWS[] = {
    // Resize's count depends on its filter, mode and ratio (the planner's).
    {.kind = OpKind::Resize, .shader = S::Plain, .words = gpu_resize_words,
     .flags = GPU_RESIZE_PASSES, .params = size_params<op::Resize>},
    {.kind = OpKind::ResizeBox, .shader = S::Plain, .uniform_words = 8,
     .words = gpu_resize_box_words, .flags = GPU_RESIZE_PASSES | GPU_DECIDED_PER_BATCH,
     .params = size_params<op::ResizeBox>},
    {.kind = OpKind::Fit, .shader = S::Plain, .dispatches = 2, .uniform_words = 8,
     .words = gpu_fit_words, .flags = GPU_RESIZE_PASSES, .params = size_block_params<op::Fit>},
    // Pad's count depends on its geometry (the planner's).
    {.kind = OpKind::Pad, .shader = S::Plain, .uniform_words = 13, .words = gpu_pad_words,
     .flags = GPU_RESIZE_PASSES, .params = pad_params},
    {.kind = OpKind::Reduce, .shader = S::Plain, .words = gpu_reduce_words,
     .params = reduce_params},
    {.kind = OpKind::Expand, .shader = S::Plain, .params = expand_params},
    {.kind = OpKind::Crop, .shader = S::Plain, .flags = GPU_MOVES_PIXELS, .params = crop_params},
    {.kind = OpKind::CropBorder, .shader = S::Plain, .flags = GPU_MOVES_PIXELS,
     .params = crop_border_params},
    {.kind = OpKind::Transpose, .shader = S::Plain, .words = gpu_transpose_words,
     .flags = GPU_MOVES_PIXELS, .params = transpose_params},
    {.kind = OpKind::Flip, .shader = S::Plain, .flags = GPU_MOVES_PIXELS},
    {.kind = OpKind::Mirror, .shader = S::Plain, .flags = GPU_MOVES_PIXELS},
    {.kind = OpKind::Offset, .shader = S::Plain, .flags = GPU_MOVES_PIXELS,
     .params = offset_params},
    {.kind = OpKind::Duplicate, .shader = S::Plain, .flags = GPU_MOVES_PIXELS,
     .byte_stage = &DUPLICATE_BYTES},
    // Every Transform fills the shader's whole 22-word block.
    {.kind = OpKind::Transform, .shader = S::Plain, .uniform_words = 22,
     .words = gpu_transform_words, .flags = GPU_DECIDED_PER_BATCH, .params = transform_params},
    {.kind = OpKind::Rotate, .params = rotate_params},
    {.kind = OpKind::Thumbnail, .params = size_params<op::Thumbnail>},
    {.kind = OpKind::Contain, .flags = GPU_BECOMES_RESIZE, .params = size_params<op::Contain>},
    {.kind = OpKind::Cover, .flags = GPU_BECOMES_RESIZE, .params = size_block_params<op::Cover>},
    {.kind = OpKind::Scale, .flags = GPU_BECOMES_RESIZE, .params = scale_params},
};

}  // namespace

std::span<const GpuOp> geometry_gpu_ops() { return ROWS; }

}  // namespace quarne::compute::pool_gpu
