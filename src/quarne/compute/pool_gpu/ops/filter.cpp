// The GPU rows of the neighbourhood filters and blurs.
#include <algorithm>
#include <bit>
#include <cmath>

#include "quarne/compute/contracts.h"
#include "quarne/compute/pool_gpu/op_table.h"

namespace quarne::compute::pool_gpu {
namespace {

using S = GpuShader;
using Words = std::vector<std::uint32_t>;

// ---- parameter words ----

// The weights divided by the scale, the offset where it is an i32, and a zero.
template <class T>
void kernel_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<T>();
  // Each weight goes out as the bit pattern of a float that is already divided, so the shader
  // needs no scale word. A weight of 1 with scale 16 is sent as the bits of 0.0625.
  for (float k : o.kernel) w.push_back(std::bit_cast<std::uint32_t>(k / o.scale));
  const float offset = o.offset;
  // The range is tested before the cast because converting a float outside the i32 range is
  // undefined in C++. The upper bound is strict: 2147483648 is one past the largest i32. NaN and
  // the infinities fail the first test.
  const bool integral = std::isfinite(offset) && std::trunc(offset) == offset &&
                        offset >= -2147483648.0f && static_cast<double>(offset) < 2147483648.0;
  // The cast goes through i32 so that a negative offset wraps to its two's complement word: -1.0
  // becomes 0xFFFFFFFF, while 0.5 is not integral and becomes 0.
  w.push_back(integral ? static_cast<std::uint32_t>(static_cast<std::int32_t>(offset)) : 0);
  w.push_back(0);
}
template <class T>
void window_params(const PipelineOp& op, Words& w) {
  w.push_back(op.get_if<T>()->size);
}
void rank_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::RankFilter>();
  w.insert(w.end(), {o.size, o.rank});
}
void sharpness_params(const PipelineOp& op, Words& w) {
  // sharpness_contract makes the same lookup, so the fallback 0 is written only for factors that
  // the contract refuses.
  w.push_back(gpu_sharpness_factor_int(op.get_if<op::Sharpness>()->factor).value_or(0));
}

// The horizontal pass's words, then the vertical one's.
void push_blur(Words& w, const BlurPassParams& p) {
  w.insert(w.end(), {p.radius, p.centre_weight, p.edge_weight});
}
void gaussian_params(const PipelineOp& op, Words& w) {
  const BlurPassParams p = separable_gaussian_blur_params(op.get_if<op::GaussianBlur>()->radius);
  push_blur(w, p);
  push_blur(w, p);
}
void box_params(const PipelineOp& op, Words& w) {
  // With the radius capped at 64 the window is at most 129 samples wide. The integer division
  // rounds down, so the equal weights of the window never sum to more than BLUR_WEIGHT_ONE. Radius
  // 2 divides it by 5.
  const std::uint32_t r = std::min<std::uint32_t>(op.get_if<op::BoxBlur>()->radius, 64);
  const BlurPassParams p{r, BLUR_WEIGHT_ONE / (2 * r + 1), 0};
  push_blur(w, p);
  push_blur(w, p);
}
void separable_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::BoxBlurSeparable>();
  push_blur(w, separable_box_blur_params_f32(o.radius_x).value_or(BlurPassParams{}));
  push_blur(w, separable_box_blur_params_f32(o.radius_y).value_or(BlurPassParams{}));
}

// ---- contracts ----

// The kernel's sums are exact in single precision, or its weights share a
// small denominator.
template <class T>
bool kernel_contract(const PipelineOp& op) {
  const auto& o = *op.get_if<T>();
  // Either test is enough, and the denominator is looked up only when the exactness test fails.
  return gpu_filter_kernel_is_exact(o.kernel, o.scale, o.offset) ||
         gpu_filter_rational_denominator(o.kernel, o.scale, o.offset);
}
bool sharpness_contract(const PipelineOp& op) {
  return gpu_sharpness_factor_int(op.get_if<op::Sharpness>()->factor).has_value();
}

constexpr GpuOp ROWS[] = {
    {.kind = OpKind::Filter3x3, .shader = S::Filter, .flags = GPU_DECIDED_PER_BATCH,
     .params = kernel_params<op::Filter3x3>, .contract = kernel_contract<op::Filter3x3>},
    {.kind = OpKind::Filter5x5, .shader = S::Filter, .flags = GPU_DECIDED_PER_BATCH,
     .params = kernel_params<op::Filter5x5>, .contract = kernel_contract<op::Filter5x5>},
    {.kind = OpKind::MedianFilter, .shader = S::Filter, .params = window_params<op::MedianFilter>},
    {.kind = OpKind::MaxFilter, .shader = S::Filter, .params = window_params<op::MaxFilter>},
    {.kind = OpKind::MinFilter, .shader = S::Filter, .params = window_params<op::MinFilter>},
    {.kind = OpKind::RankFilter, .shader = S::Filter, .params = rank_params},
    {.kind = OpKind::Sharpness, .shader = S::Filter, .params = sharpness_params,
     .contract = sharpness_contract},
    // Their box passes: gpu_blur_passes.
    {.kind = OpKind::BoxBlur, .shader = S::Blur, .params = box_params},
    {.kind = OpKind::GaussianBlur, .shader = S::Blur, .params = gaussian_params},
    {.kind = OpKind::BoxBlurSeparable, .shader = S::Blur, .params = separable_params},
};

}  // namespace

std::span<const GpuOp> filter_gpu_ops() { return ROWS; }

// This counts pairs of dispatches, so a GaussianBlur's 3 means six. Zero is ambiguous: a
// BoxBlurSeparable with no passes returns it, and so does an operation that is no blur.
std::uint32_t gpu_blur_passes(const PipelineOp& op) {
  if (op.is<op::GaussianBlur>()) return 3;
  if (op.is<op::BoxBlur>()) return 1;
  if (const auto* s = op.get_if<op::BoxBlurSeparable>()) return s->passes;
  return 0;
}

}  // namespace quarne::compute::pool_gpu
