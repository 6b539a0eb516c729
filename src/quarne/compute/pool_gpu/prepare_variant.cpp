/*
 * Chooses a shader variant by name through a ladder of tests in which the first match wins.
 * gpu_prepare_variant runs the ladder for one operation of a chunk, from fused pairs through
 * packed and multi-pass shaders down to the registry's own key, so the order of its tests is part
 * of the result. gpu_variant_for_mode is a separate step that swaps a name already chosen for one
 * suited to the sample type. Neither keeps state: the answer depends on the arguments and the
 * operation tables alone.
 */
#include "quarne/compute/pool_gpu/prepare_variant.h"

#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/fused_pairs.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/registry.h"

namespace quarne::compute::pool_gpu {

// Matches whole names only, so a packed name such as the Cover resize passes through untouched. An
// unmatched name comes back as the caller's own view and lives no longer than that view's text.
std::string_view gpu_variant_for_mode(std::string_view variant, std::uint32_t mode_code,
                                      std::uint32_t marker) {
  if (variant == "Filter5x5" && mode_code == gpu_mode::I) return "__internal_filter_5x5_i";
  // The mode words the resize passes have always read as typed samples;
  // "I" and 16-bit grey words sum exactly and need none of the float roads,
  // and float words on a known marker other than the ordered ones none of
  // the ordered emulation.
  const bool typed = mode_code == gpu_mode::I16 || mode_code >= gpu_mode::I;
  if (!typed) return variant;
  const bool integer = mode_code == gpu_mode::I16 || mode_code == gpu_mode::I;
  // Marker 0 means unknown and must take the full typed shader. For example, F with marker ExactF
  // gets the "_typed_exact" pass, while F with OrderedF or 0 gets plain "_typed"; for integer
  // codes the marker is ignored.
  const bool exact = mode_code == gpu_mode::F && marker != 0 &&
                     marker != static_cast<std::uint32_t>(ResizeMarker::OrderedF) &&
                     marker != static_cast<std::uint32_t>(ResizeMarker::CompactBox);
  if (variant == "__internal_resize_h")
    return integer ? "__internal_resize_h_typed_int"
           : exact ? "__internal_resize_h_typed_exact"
                   : "__internal_resize_h_typed";
  if (variant == "__internal_resize_v")
    return integer ? "__internal_resize_v_typed_int"
           : exact ? "__internal_resize_v_typed_exact"
                   : "__internal_resize_v_typed";
  return variant;
}

namespace {

// The window side of a size-3 order filter, or 0 for anything else.
std::uint32_t order_filter_size(const PipelineOp& op) {
  // The size is returned whatever it is: a median of size 5 gives 5, and the comparison with 3 is
  // left to order_3x3. RankFilter is not looked at here, so callers test it themselves.
  if (const auto* m = op.get_if<op::MedianFilter>()) return m->size;
  if (const auto* m = op.get_if<op::MaxFilter>()) return m->size;
  if (const auto* m = op.get_if<op::MinFilter>()) return m->size;
  return 0;
}

// Median, Max and Min of size 3 by layout suffix; empty for other operations.
std::string_view order_3x3(const PipelineOp& op, std::string_view median, std::string_view max,
                           std::string_view min) {
  // Past this test the operation can only be one of the three filters, which is why the last
  // return needs no check for MinFilter.
  if (order_filter_size(op) != 3) return {};
  if (op.is<op::MedianFilter>()) return median;
  if (op.is<op::MaxFilter>()) return max;
  return min;
}

bool box_radius_1(const PipelineOp& op) {
  const auto* b = op.get_if<op::BoxBlur>();
  return b != nullptr && b->radius == 1;
}

// One shader a filter, so that a first call builds only the chain it runs
// (nearest none at all); the host sends filtered maps in byte modes only.
std::string_view geometry_variant(const PipelineOp& op) {
  // The pointer is used untested, so the operation must be a Transform.
  switch (op.get_if<op::Transform>()->filter) {
    case ResampleFilter::Bilinear: return "__internal_transform_geometry_bilinear";
    case ResampleFilter::Bicubic: return "__internal_transform_geometry_bicubic";
    default: return "__internal_transform_geometry_nearest";
  }
}

}  // namespace

std::string_view gpu_prepare_variant(std::span<const PipelineOp> ops, std::size_t i,
                                     const GpuLayoutFacts& facts, const GpuOutputPlans& plans,
                                     std::optional<Mode> mode, std::uint32_t w,
                                     std::uint32_t h) {
  const PipelineOp& op = ops[i];
  const auto m = mode;
  // A missing mode counts as L here and as RGB in the box blur test below, but LA has to be
  // stated.
  const bool luma = !m || *m == Mode::L;
  const bool la = m == Mode::LA;
  // Pairs go first because any later match, or the registry key at the end, would name the first
  // operation's shader alone.
  if (can_fuse_gpu_multiply_screen(ops, i)) return "__internal_multiply_screen";
  if (can_fuse_gpu_alpha_composite_mirror(ops, i, mode, w, h))
    return "__internal_alpha_composite_mirror";
  if (gpu_op(op).shader == GpuShader::Histogram) return "__internal_histogram_clear";
  if (facts.packed_filters && luma && op.is<op::Filter5x5>())
    return "__internal_filter_5x5_luma_packed";
  if (facts.packed_filters && la) {
    if (op.is<op::Filter3x3>()) return "__internal_filter_3x3_la_binomial_packed";
    if (op.is<op::Filter5x5>()) return "__internal_filter_5x5_la_packed";
    // A window of size 3 holds 3 × 3 = 9 samples, so ranks 0 to 8 exist; a rank of 9 or more falls
    // through to the later tests.
    if (const auto* r = op.get_if<op::RankFilter>(); r && r->size == 3 && r->rank < 9)
      return "__internal_rank_filter_3x3_la_packed";
    if (auto v = order_3x3(op, "__internal_median_filter_3x3_la_packed",
                           "__internal_max_filter_3x3_la_packed",
                           "__internal_min_filter_3x3_la_packed");
        !v.empty())
      return v;
  }
  if (plans.rgb) {
    if (auto v = order_3x3(op, "__internal_median_filter_3x3_rgb_packed",
                           "__internal_max_filter_3x3_rgb_packed",
                           "__internal_min_filter_3x3_rgb_packed");
        !v.empty())
      return v;
    if ((!m || *m == Mode::RGB) && box_radius_1(op)) return "__internal_blur_h_rgb_packed";
  }
  // Has to precede the general blur test, which would otherwise claim these operations. A Gaussian
  // blur qualifies at any radius, a box blur only at radius 1.
  if (facts.packed_filters && (op.is<op::GaussianBlur>() || box_radius_1(op)))
    return la ? "__internal_blur_h_la_packed" : "__internal_blur_h_luma_packed";
  if (gpu_op(op).shader == GpuShader::Blur) return "__internal_blur_h";
  // Returns for every operation with resize passes, so none of them reaches the tests below. Only
  // a plain Resize can take the Cover variant.
  if (gpu_op(op).has(GPU_RESIZE_PASSES))
    return plans.cover && op.is<op::Resize>() ? "__internal_resize_h_cover_native_packed"
                                       : "__internal_resize_h";
  // The packed Transform layouts are tested before host-computed positions, so a proven layout
  // wins when both would apply.
  if (plans.rgb && op.is<op::Transform>()) return "__internal_transform_rgb_nearest_packed";
  if (plans.rgb && op.is<op::Eval>()) return "__internal_point_rgb_packed";
  if (plans.la_transform && op.is<op::Transform>()) return "__internal_transform_la_nearest_packed";
  if (facts.packed_luma_transform && op.is<op::Transform>())
    return "__internal_transform_l_nearest_packed";
  if (gpu_transform_uses_geometry(plans.geometry, i, op, mode, w, h))
    return geometry_variant(op);
  if (facts.packed_luma_point && op.is<op::Eval>()) return "__internal_point_luma_packed";
  if (facts.packed_luma_order_filters) {
    if (auto v = order_3x3(op, "__internal_median_filter_3x3_luma_packed",
                           "__internal_max_filter_3x3_luma_packed",
                           "__internal_min_filter_3x3_luma_packed");
        !v.empty())
      return v;
    if (const auto* r = op.get_if<op::RankFilter>()) {
      if (r->size == 3 && r->rank == 1) return "__internal_rank_filter_3x3_luma_packed";
      // With four one-byte samples to a word, a width divisible by 4 ends each row on a word
      // boundary: 640 takes the row variant, 642 leaves 2 samples over and takes the other.
      if (r->size == 9)
        return w % 4 == 0 ? "__internal_rank_filter_9x9_luma_row_packed"
                          : "__internal_rank_filter_9x9_luma_packed";
    }
  }
  if (op.is<op::Sharpness>()) {
    if (facts.sharpness_l_native_switch) return "__internal_sharpness_l_native";
    if (facts.sharpness_la_native_switch) return "__internal_sharpness_la_native";
    if (facts.sharpness_rgb_native_switch) return "__internal_sharpness_rgb_native";
  }
  return variant_key(op);
}

}  // namespace quarne::compute::pool_gpu
