#include "quarne/compute/pool_gpu/encode.h"

#include <algorithm>

#include "common/format.h"
#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/fused_pairs.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/compute/pool_gpu/pools.h"

namespace quarne::compute::pool_gpu {

namespace {

std::uint32_t ceil16(std::uint32_t v) { return v / 16 + (v % 16 != 0 ? 1 : 0); }

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

ZudError empty_range() { return ZudError::internal("GPU buffer binding range cannot be empty"); }

}  // namespace

Result<WorkgroupGrid> gpu_dispatch_grid(std::string_view variant, std::uint32_t in_w,
                                        std::uint32_t in_h, std::uint32_t out_w,
                                        std::uint32_t out_h, std::uint32_t max) {
  if (is_one_of(variant, {"Constant", "Grayscale", "ExtractBand"}))
    return plan_extract_band_dispatch(out_w, out_h, max);
  if (is_one_of(variant, {"__internal_blur_h", "__internal_blur_v"}))
    return plan_blur_dispatch(out_w, out_h, max);
  if (variant == "__internal_resize_h") return WorkgroupGrid{ceil16(out_w), ceil16(in_h)};
  if (is_one_of(variant, {"__internal_equalize_lut", "__internal_autocontrast_lut",
                          "__internal_histogram_clear"}))
    return WorkgroupGrid{1, 1};
  if (is_one_of(variant,
                {"__internal_equalize_histogram", "__internal_equalize_histogram_l_packed",
                 "__internal_equalize_histogram_rgb_packed"})) {
    const std::uint64_t pixels = std::uint64_t{in_w} * in_h;
    if (pixels == 0) return WorkgroupGrid{1, 1};
    const std::uint64_t groups = std::min<std::uint64_t>((pixels + 4095) / 4096, 256);
    return WorkgroupGrid{static_cast<std::uint32_t>(groups), 1};
  }
  return WorkgroupGrid{ceil16(out_w), ceil16(out_h)};
}

bool gpu_dispatch_keeps_image(std::string_view variant, bool alpha_composite) {
  return alpha_composite ||
         is_one_of(variant, {"__internal_histogram_clear", "__internal_equalize_histogram",
                             "__internal_equalize_histogram_l_packed",
                             "__internal_equalize_histogram_rgb_packed",
                             "__internal_equalize_lut", "__internal_autocontrast_lut"});
}

namespace {

// A single-op chunk whose Box resize on "F" divides the height by 2^23 or
// more and keeps the width needs only its vertical pass.
bool skips_horizontal_pass(std::span<const PipelineOp> ops, const op::Resize& r,
                           std::optional<std::string_view> mode, std::uint32_t in_w,
                           std::uint32_t in_h) {
  return ops.size() == 1 && mode == "F" && r.filter == ResampleFilter::Box && r.height != 0 &&
         r.width == in_w && in_h % r.height == 0 && in_h / r.height >= (1u << 23);
}

EncodedOp encode_one(std::span<const PipelineOp> ops, std::size_t i,
                     std::optional<std::string_view> mode, std::uint32_t w, std::uint32_t h) {
  const PipelineOp& op = ops[i];
  using V = std::vector<std::string_view>;
  if (op.is<op::Autocontrast>())
    return {V{"__internal_histogram_clear", "__internal_equalize_histogram",
              "__internal_autocontrast_lut", "__internal_histogram_remap"}};
  if (op.is<op::Equalize>() || op.is<op::EqualizeMasked>())
    return {V{"__internal_equalize_histogram", "__internal_equalize_lut",
              "__internal_histogram_remap"},
            true};
  if (const auto* r = op.get_if<op::Resize>()) {
    if (r->filter == ResampleFilter::Nearest && !gpu_resize_nearest_uses_coefficients(mode))
      return {V{"Resize"}};
    if (skips_horizontal_pass(ops, *r, mode, w, h)) return {V{"__internal_resize_v"}};
    return {V{"__internal_resize_h", "__internal_resize_v"}};
  }
  if (op.is<op::ResizeBox>() || op.is<op::Fit>())
    return {V{"__internal_resize_h", "__internal_resize_v"}};
  if (op.is<op::Pad>())
    return {V{"__internal_resize_h", "__internal_resize_v", "__internal_pad_place"}};
  std::uint32_t passes = 0;
  if (op.is<op::GaussianBlur>()) passes = 3;
  else if (op.is<op::BoxBlur>()) passes = 1;
  else if (const auto* b = op.get_if<op::BoxBlurSeparable>()) passes = std::max(b->passes, 1u);
  if (passes > 0) {
    EncodedOp e;
    e.variants.assign(passes, "__internal_blur_h");
    e.variants.insert(e.variants.end(), passes, "__internal_blur_v");
    return e;
  }
  if (const auto* m = op.get_if<op::MedianFilter>(); m && m->size == 3 && mode != "F" &&
                                                     mode != "I")
    return {V{"__internal_median_filter_3x3"}};
  if (gpu_transform_uses_geometry(op, mode, w, h))
    return {V{"__internal_transform_geometry"}};
  return {V{variant_key(op)}};
}

}  // namespace

std::vector<EncodedOp> gpu_encoding_plan(std::span<const PipelineOp> ops,
                                         std::optional<std::string_view> mode, std::uint32_t w,
                                         std::uint32_t h) {
  std::vector<EncodedOp> plan;
  plan.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    std::string_view fused;
    if (can_fuse_gpu_multiply_screen(ops, i)) fused = "__internal_multiply_screen";
    else if (can_fuse_gpu_alpha_composite_mirror(ops, i, mode, w, h))
      fused = "__internal_alpha_composite_mirror";
    if (!fused.empty()) {
      plan.push_back({{fused}});
      plan.push_back({{}, false, true});
      for (std::size_t k = i; k < i + 2; ++k)
        if (const auto out = op_output_dims(ops[k], w, h)) std::tie(w, h) = *out;
      ++i;
      continue;
    }
    plan.push_back(encode_one(ops, i, mode, w, h));
    if (const auto out = op_output_dims(ops[i], w, h)) std::tie(w, h) = *out;
  }
  return plan;
}

Result<bool> encode_gpu_batch(GpuDevice& device, GpuCommandEncoder& encoder,
                              const PreparedGpuBatch& batch, BufferPool& set, bool in_a,
                              std::uint32_t max_workgroups, std::vector<ObjectPtr>& keep) {
  const PreparedParams& p = batch.params;
  if (batch.pipelines.size() != p.params_slices.size() ||
      p.input_sizes.size() != p.params_slices.size())
    return fail(ZudError::internal("GPU prepared batch lists differ in length"));
  for (std::size_t i = 0; i < batch.pipelines.size(); ++i) {
    const CachedPipeline& pipe = *batch.pipelines[i];
    const ArenaSlice params = p.params_slices[i];
    if (params.length == 0) return fail(empty_range());
    GpuBuffer* input = in_a ? set.buf_a.get() : set.buf_b.get();
    GpuBuffer* output = in_a ? set.buf_b.get() : set.buf_a.get();
    const BufferBinding in_b{input, 0, input->size()};
    const BufferBinding out_b{output, 0, output->size()};
    const BufferBinding par_b{set.params.buffer.get(), params.offset, params.length};
    std::vector<BufferBinding> bindings;
    switch (pipe.binding_count) {
      case 2:
        if (pipe.output_at_binding0) bindings = {out_b, par_b};
        else bindings = {in_b, out_b};
        break;
      case 3: bindings = {in_b, out_b, par_b}; break;
      default:
        // Second and third images and lookup tables come with the shaders
        // that read them.
        return fail(ZudError::not_implemented(
            common::format("GPU does not encode {} with {} bindings", pipe.variant,
                           pipe.binding_count)));
    }
    const auto [in_w, in_h] = p.input_sizes[i];
    const auto [out_w, out_h] = p.output_sizes[i];
    auto grid = gpu_dispatch_grid(pipe.variant, in_w, in_h, out_w, out_h, max_workgroups);
    if (!grid) return fail(grid.error());
    ObjectPtr group = device.create_bind_group(pipe.variant, *pipe.bind_group_layout, bindings);
    if (!group) return fail(ZudError::value("GPU bind group creation failed"));
    encoder.dispatch(*pipe.pipeline, *group, grid->x, grid->y, 1);
    record_gpu_shader_dispatch(pipe.variant, pipe.shader_file, std::uint64_t{grid->x} * grid->y);
    keep.push_back(std::move(group));
    if (!gpu_dispatch_keeps_image(pipe.variant, pipe.alpha_composite)) in_a = !in_a;
  }
  return in_a;
}

}  // namespace quarne::compute::pool_gpu
