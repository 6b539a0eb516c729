/*
 * Turns a list of image operations into recorded GPU compute dispatches. gpu_encoding_plan names
 * the shader variants for the operations, resolve_gpu_encoding turns those names into pipelines,
 * and encode_gpu_batch records the dispatches from the resolved list and the prepared batch, in
 * that order. The three stages meet by operation index, so their lists must stay equally long,
 * even where two operations fuse into one shader. The image moves between the pool's two buffers,
 * buf_a and buf_b, and the in_a flag passed from dispatch to dispatch tells which one holds it
 * now. Grids come from a layout planned in preparation where there is one, otherwise from the
 * variant name and the image sizes.
 */
#include "quarne/compute/pool_gpu/encode.h"

#include <algorithm>

#include "common/format.h"
#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/fused_pairs.h"
#include "quarne/compute/pool_gpu/geometry_reasons.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/compute/pool_gpu/pools.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/shaders.h"
#include "quarne/compute/registry.h"

namespace quarne::compute::pool_gpu {

namespace {

// Divides by 16 rounding up, and avoids adding 15 first, which would wrap near the top of the
// 32-bit range. 0 gives 0, 16 gives 1 and 17 gives 2.
std::uint32_t ceil16(std::uint32_t v) { return v / 16 + (v % 16 != 0 ? 1 : 0); }

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Shared by ranged_binding and the parameter check in gpu_dispatch_bindings, so both report a
// zero-length slice in the same words.
ZudError empty_range() { return ZudError::internal("GPU buffer binding range cannot be empty"); }

}  // namespace

// Maps a variant name to its workgroup counts by trying the groups of names from top to bottom; a
// name that matches none falls to 16 × 16 tiles over the output. encode_dispatch asks planned_grid
// first, so variants with a layout from preparation do not get this far. A new variant whose
// workgroup covers another area than 16 × 16 output pixels needs a branch here, or it would
// process the wrong part of the image.
Result<WorkgroupGrid> gpu_dispatch_grid(std::string_view variant, std::uint32_t in_w,
                                        std::uint32_t in_h, std::uint32_t out_w,
                                        std::uint32_t out_h, std::uint32_t max) {
  if (is_one_of(variant, {"Constant", "Grayscale", "ExtractBand"}))
    return plan_extract_band_dispatch(out_w, out_h, max);
  if (is_one_of(variant, {"__internal_blur_h", "__internal_blur_v"}))
    return plan_blur_dispatch(out_w, out_h, max);
  if (is_one_of(variant, {"__internal_pad_luma_packed", "__internal_blur_h_luma_packed",
                          "__internal_blur_v_luma_packed"}))
    return plan_packed_luma_dispatch(out_w, out_h, max);
  if (is_one_of(variant, {"__internal_pad_la_packed", "__internal_blur_h_la_packed",
                          "__internal_blur_v_la_packed"}))
    return plan_packed_la_dispatch(out_w, out_h, max);
  // These variants are planned from the input size, while the packed pads and blurs above use the
  // output size.
  if (is_one_of(variant,
                {"__internal_point_luma_packed", "__internal_put_data_luma_packed",
                 "__internal_equalize_remap_l_packed", "__internal_filter_5x5_luma_packed",
                 "__internal_median_filter_3x3_luma_packed",
                 "__internal_max_filter_3x3_luma_packed", "__internal_min_filter_3x3_luma_packed",
                 "__internal_rank_filter_3x3_luma_packed", "__internal_rank_filter_9x9_luma_packed",
                 "__internal_rank_filter_9x9_luma_row_packed"}))
    return plan_packed_luma_dispatch(in_w, in_h, max);
  if (is_one_of(variant, {"__internal_filter_5x5_la_packed",
                          "__internal_filter_3x3_la_binomial_packed",
                          "__internal_median_filter_3x3_la_packed",
                          "__internal_max_filter_3x3_la_packed",
                          "__internal_min_filter_3x3_la_packed",
                          "__internal_rank_filter_3x3_la_packed"}))
    return plan_packed_la_dispatch(in_w, in_h, max);
  // After the horizontal pass the width is final but the rows are still those of the input, hence
  // out_w with in_h. The vertical pass below then covers out_w by out_h.
  if (variant == "__internal_resize_h_pad_luma_packed")
    return plan_packed_luma_resize_dispatch(out_w, in_h, max);
  if (variant == "__internal_resize_v_pad_luma_packed")
    return plan_packed_luma_resize_dispatch(out_w, out_h, max);
  // The sharpness planner answers with more than a grid, so its result is unpacked here and its
  // error passed on.
  if (variant == "__internal_sharpness_l_native") {
    auto s = plan_sharpness_l_dispatch(out_w, out_h, max);
    if (!s) return fail(s.error());
    return s->grid;
  }
  // The intermediate image has the output's width and the input's rows: 300 columns by 200 rows
  // gives 19 × 13 groups. encode_gpu_batch may pass a smaller row count as in_h when a crop makes
  // some rows unnecessary.
  if (is_one_of(variant, {"__internal_resize_h", "__internal_resize_h_typed",
                          "__internal_resize_h_typed_int", "__internal_resize_h_typed_exact"}))
    return WorkgroupGrid{ceil16(out_w), ceil16(in_h)};
  if (is_one_of(variant, {"__internal_equalize_lut", "__internal_autocontrast_lut",
                          "__internal_histogram_clear"}))
    return WorkgroupGrid{1, 1};
  if (is_one_of(variant,
                {"__internal_equalize_histogram", "__internal_equalize_histogram_l_packed",
                 "__internal_equalize_histogram_rgb_packed"})) {
    // Widened before multiplying, since the pixel count of a large image can exceed 32 bits.
    const std::uint64_t pixels = std::uint64_t{in_w} * in_h;
    // An empty image still gets one group rather than a dispatch of zero.
    if (pixels == 0) return WorkgroupGrid{1, 1};
    // One group per started 4096 pixels, up to 256. A 100 × 100 image has 10000 pixels and gets 3
    // groups; 1920 × 1080 would need 507 and is held at 256.
    const std::uint64_t groups = std::min<std::uint64_t>((pixels + 4095) / 4096, 256);
    return WorkgroupGrid{static_cast<std::uint32_t>(groups), 1};
  }
  return WorkgroupGrid{ceil16(out_w), ceil16(out_h)};
}

// Tells whether the image is still in the same buffer after a dispatch. The listed passes write
// the histogram or the lookup table, and alpha compositing binds no separate output buffer.
// encode_dispatch flips the buffer flag for all other variants, so a wrong answer here would make
// the next pass read the buffer that does not hold the current image.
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
                           std::optional<Mode> mode, std::uint32_t in_w,
                           std::uint32_t in_h) {
  // The height test comes before the modulo and keeps it from dividing by zero. The division must
  // also be exact: a height of 16777216 reduced to 2 gives a factor of 8388608, which is 2^23 and
  // just qualifies.
  return ops.size() == 1 && mode == Mode::F && r.filter == ResampleFilter::Box &&
         r.height != 0 && r.width == in_w && in_h % r.height == 0 &&
         in_h / r.height >= (1u << 23);
}

// False for operations other than BoxBlur, so a Gaussian blur does not pass as radius 1.
// blur_passes uses it to decide when the packed box shaders apply.
bool box_radius_1(const PipelineOp& op) {
  const auto* b = op.get_if<op::BoxBlur>();
  return b != nullptr && b->radius == 1;
}

// The histogram passes: gather, table and remap in the layout the batch
// proved; Autocontrast clears the histogram in a pass of its own, Equalize
// with the encoder's clear command.
EncodedOp histogram_passes(const PipelineOp& op, const GpuLayoutFacts& facts,
                           const GpuOutputPlans& plans) {
  EncodedOp e;
  // The packed layouts below are open to Equalize alone; Autocontrast keeps the general gather and
  // remap shaders whatever the facts say.
  const bool equalize = op.is<op::Equalize>();
  std::string_view gather = "__internal_equalize_histogram";
  std::string_view remap = "__internal_histogram_remap";
  // Gather and remap are switched together because both read the image in the same layout. A
  // packed RGB plan wins over packed luma when both are present.
  if (equalize && plans.rgb) {
    gather = "__internal_equalize_histogram_rgb_packed";
    remap = "__internal_histogram_remap_rgb_packed";
  } else if (equalize && facts.packed_luma_point) {
    gather = "__internal_equalize_histogram_l_packed";
    remap = "__internal_equalize_remap_l_packed";
  }
  if (op.is<op::Autocontrast>())
    e.variants = {"__internal_histogram_clear", gather, "__internal_autocontrast_lut", remap};
  else
    e.variants = {gather, "__internal_equalize_lut", remap};
  // Makes encode_gpu_batch record a buffer clear ahead of the gather pass. The histogram buffer
  // belongs to the pool and is shared by the operations of a batch, so counts from an earlier
  // operation would otherwise leak into this one.
  e.clears_histogram = !op.is<op::Autocontrast>();
  return e;
}

// Lists all horizontal passes first, then as many vertical ones: three passes give h, h, h, v, v,
// v. The total is even, so the image ends in the buffer it started from.
EncodedOp blur_passes(const PipelineOp& op, std::uint32_t passes, const GpuLayoutFacts& facts,
                      const GpuOutputPlans& plans, std::optional<Mode> mode) {
  std::string_view h = "__internal_blur_h", v = "__internal_blur_v";
  const auto m = mode;
  // A missing mode is accepted like RGB here, since the RGB plan already settles the layout. Box
  // blurs of another radius and Gaussian blurs go on to the next test.
  if (plans.rgb && (!mode || m == Mode::RGB) && box_radius_1(op)) {
    h = "__internal_blur_h_rgb_packed";
    // With packed filters, a Gaussian blur qualifies at any radius, a box blur only at radius 1.
    // LA has its own shader pair, and other modes use the luma pair.
    v = "__internal_blur_v_rgb_packed";
  } else if (facts.packed_filters && (op.is<op::GaussianBlur>() || box_radius_1(op))) {
    const bool la = m == Mode::LA;
    h = la ? "__internal_blur_h_la_packed" : "__internal_blur_h_luma_packed";
    v = la ? "__internal_blur_v_la_packed" : "__internal_blur_v_luma_packed";
  }
  EncodedOp e;
  e.variants.assign(passes, h);
  e.variants.insert(e.variants.end(), passes, v);
  return e;
}

// Resize into the contained size, then placement; an "RGBX" letterbox
// resizes its vertical pass straight into the canvas.
EncodedOp pad_passes(const PipelineOp& op, const GpuLayoutFacts& facts,
                     std::optional<Mode> mode, std::uint32_t w, std::uint32_t h) {
  // The order of this list is a contract with encode_gpu_batch, which picks pad pipelines by
  // index: 0 horizontal, 1 vertical, 2 placement.
  if (facts.packed_luma_pad)
    return {{"__internal_resize_h_pad_luma_packed", "__internal_resize_v_pad_luma_packed",
             "__internal_pad_luma_packed"}};
  EncodedOp e{{"__internal_resize_h", "__internal_resize_v",
               facts.packed_la_pad ? "__internal_pad_la_packed" : "__internal_pad_place"}};
  // The fused pass is appended as index 3 instead of replacing the others, because placement is
  // still needed when the contained size equals the input and no resize runs. encode_gpu_batch
  // recognises the fused case by a list of exactly four pipelines.
  if (gpu_pad_rgbx_fused_vertical_geometry(op, w, h, mode))
    e.variants.push_back("__internal_resize_v_pad_rgbx");
  return e;
}

// Chooses the passes of a single unfused operation; w and h are the size of the image entering it.
// It takes the whole span because some choices depend on more than ops[i], such as whether the
// chunk holds just one operation.
EncodedOp encode_one(std::span<const PipelineOp> ops, std::size_t i, const GpuLayoutFacts& facts,
                     const GpuOutputPlans& plans, std::optional<Mode> mode,
                     std::uint32_t w, std::uint32_t h) {
  const PipelineOp& op = ops[i];
  using V = std::vector<std::string_view>;
  if (gpu_op(op).shader == GpuShader::Histogram) return histogram_passes(op, facts, plans);
  if (const auto* r = op.get_if<op::Resize>()) {
    // Tested before the Cover plan, so a chunk that qualifies for both runs the single vertical
    // pass.
    if (skips_horizontal_pass(ops, *r, mode, w, h)) return {V{"__internal_resize_v"}};
    if (plans.cover)
      return {V{"__internal_resize_h_cover_native_packed",
                "__internal_resize_v_cover_native_packed"}};
    return {V{"__internal_resize_h", "__internal_resize_v"}};
  }
  if (op.is<op::ResizeBox>() || op.is<op::Fit>())
    return {V{"__internal_resize_h", "__internal_resize_v"}};
  if (op.is<op::Pad>()) return pad_passes(op, facts, mode, w, h);
  // At least one pass is planned, since a count of zero would leave the operation without any
  // shader.
  if (gpu_op(op).shader == GpuShader::Blur)
    return blur_passes(op, std::max(gpu_blur_passes(op), 1u), facts, plans, mode);
  if (facts.packed_luma_put_data && op.is<op::PutData>())
    return {V{"__internal_put_data_luma_packed"}};
  // The single-pass rest as preparation chose it, except that the plain
  // 3 × 3 median has a shader of its own outside "F" and "I".
  const std::string_view variant = gpu_prepare_variant(ops, i, facts, plans, mode, w, h);
  // Replaces just the plain name that preparation returned. A packed or otherwise specialised
  // median variant stays as chosen, and so does the plain one in "F" and "I".
  if (const auto* m = op.get_if<op::MedianFilter>(); m && m->size == 3 &&
      variant == "MedianFilter" && !mode_in(mode, {Mode::F, Mode::I}))
    return {V{"__internal_median_filter_3x3"}};
  return {V{variant}};
}

}  // namespace

// Plans with default layout facts and output plans, leaving the choice to the operations, the mode
// and the size.
std::vector<EncodedOp> gpu_encoding_plan(std::span<const PipelineOp> ops,
                                         std::optional<Mode> mode, std::uint32_t w,
                                         std::uint32_t h) {
  return gpu_encoding_plan(ops, {}, {}, mode, w, h);
}

// Walks the operations in order, keeping w and h at the size of the image entering the current
// one. The result has one entry per operation, fused or not, so plan[i] belongs to ops[i].
std::vector<EncodedOp> gpu_encoding_plan(std::span<const PipelineOp> ops,
                                         const GpuLayoutFacts& facts, const GpuOutputPlans& plans,
                                         std::optional<Mode> mode, std::uint32_t w,
                                         std::uint32_t h) {
  std::vector<EncodedOp> plan;
  plan.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    std::string_view fused;
    // Multiply with Screen is tried first; the composite and mirror pair also depends on the mode
    // and the current size. Both look at ops[i] together with its successor.
    if (can_fuse_gpu_multiply_screen(ops, i)) fused = "__internal_multiply_screen";
    else if (can_fuse_gpu_alpha_composite_mirror(ops, i, mode, w, h))
      fused = "__internal_alpha_composite_mirror";
    if (!fused.empty()) {
      plan.push_back({{fused}});
      // The second operation of the pair gets an entry without variants, marked as absorbed. It
      // records no dispatch but keeps the later indexes aligned; without it resolve_gpu_encoding
      // would reject the plan for its length.
      plan.push_back({{}, false, true});
      // Carries the size through both fused operations. Where op_output_dims gives no value, the
      // size stays as it was.
      for (std::size_t k = i; k < i + 2; ++k)
        if (const auto out = op_output_dims(ops[k], w, h)) std::tie(w, h) = *out;
      // Steps over the absorbed operation; the loop's own increment then moves past the pair.
      ++i;
      continue;
    }
    plan.push_back(encode_one(ops, i, facts, plans, mode, w, h));
    // Renames the chosen variants for the operation's mode code. The lists may be shorter than the
    // chunk: without a code the names stay, and without a marker 0 is used. Fused pairs have
    // already left the loop body and keep their names.
    if (i < plans.mode_codes.size())
      for (std::string_view& v : plan.back().variants)
        v = gpu_variant_for_mode(v, plans.mode_codes[i],
                                 i < plans.typed_markers.size() ? plans.typed_markers[i] : 0);
    // Done after encode_one, which needs the size before the operation, not after it.
    if (const auto out = op_output_dims(ops[i], w, h)) std::tie(w, h) = *out;
  }
  return plan;
}

// An absorbed entry stands for a whole pair, so it counts as two and its partner as none. A plan
// of two fused pairs and one plain operation has five entries and gives 4.
std::uint64_t gpu_fused_operation_count(std::span<const EncodedOp> plan) {
  std::uint64_t n = 0;
  for (const EncodedOp& e : plan) n += e.absorbed ? 2 : 0;
  return n;
}

// Without a range the whole fallback buffer is bound, so a layout that expects an auxiliary buffer
// still gets one. A range refers to the arena and not to the fallback, so a range without an arena
// is an error instead of a read at that offset in the wrong buffer.
Result<BufferBinding> auxiliary_binding(GpuBuffer* arena, GpuBuffer& fallback,
                                        std::optional<ArenaSlice> range) {
  if (!range) return BufferBinding{&fallback, 0, fallback.size()};
  if (arena == nullptr)
    return fail(ZudError::internal("GPU auxiliary range has no backing buffer"));
  return ranged_binding(*arena, range);
}

// A missing range means the whole buffer, while a range of length zero is an error. The binding
// keeps a plain pointer, so the buffer must outlive it.
Result<BufferBinding> ranged_binding(GpuBuffer& buffer, std::optional<ArenaSlice> range) {
  if (!range) return BufferBinding{&buffer, 0, buffer.size()};
  if (range->length == 0) return fail(empty_range());
  return BufferBinding{&buffer, range->offset, range->length};
}

namespace {

// Reads past the end as "no entry", so the optional slice lists may be shorter than the batch.
template <class T>
std::optional<T> entry(const std::vector<std::optional<T>>& list, std::size_t i) {
  return i < list.size() ? list[i] : std::nullopt;
}

// Goes by the batch's flag, not by what the pool happens to hold. A slice without its arena
// therefore becomes an error in auxiliary_binding and cannot pick up a pooled buffer the batch did
// not claim.
GpuBuffer* arena_buffer(bool bound, const ReusableGpuBuffer& b) {
  return bound ? b.buffer.get() : nullptr;
}

}  // namespace

// Builds the buffers for one dispatch in the order of the pipeline's bindings. The histogram
// variants are matched by name; the rest follow from the binding count and the pipeline's flags.
// The bindings point into the pool set, which has to stay alive while they are in use.
Result<std::vector<BufferBinding>> gpu_dispatch_bindings(const CachedPipeline& pipe,
                                                         std::size_t i,
                                                         const PreparedGpuBatch& batch,
                                                         BufferPool& set, bool in_a) {
  const PreparedParams& p = batch.params;
  if (i >= p.params_slices.size())
    return fail(ZudError::internal("GPU prepared batch has no entry for the operation"));
  const ArenaSlice params = p.params_slices[i];
  // Required even for the two-buffer layout that binds no parameters: an operation that dispatches
  // must have a non-empty slice.
  if (params.length == 0) return fail(empty_range());
  // The second, third and lookup bindings are worked out for every dispatch, so a bad slice fails
  // here even if the pipeline would not bind it.
  auto second = auxiliary_binding(arena_buffer(batch.has_second_arena, set.batch_img2),
                                  *set.img2, entry(p.second_image_slices, i));
  if (!second) return fail(second.error());
  auto third = auxiliary_binding(arena_buffer(batch.has_third_arena, set.batch_img3), *set.img3,
                                 entry(p.third_image_slices, i));
  if (!third) return fail(third.error());
  auto lut = auxiliary_binding(arena_buffer(batch.has_lut_arena, set.batch_lut), *set.lut,
                               entry(p.lut_slices, i));
  if (!lut) return fail(lut.error());
  // The buffer that holds the image is the input and the other one the output. encode_dispatch
  // flips the flag afterwards, which makes this output the next input.
  GpuBuffer* input = in_a ? set.buf_a.get() : set.buf_b.get();
  GpuBuffer* output = in_a ? set.buf_b.get() : set.buf_a.get();
  const BufferBinding in_b{input, 0, input->size()};
  const BufferBinding out_b{output, 0, output->size()};
  const BufferBinding par_b{set.params.buffer.get(), params.offset, params.length};
  const BufferBinding hist{set.histogram.get(), 0, set.histogram->size()};
  // The histogram passes share the pool's own table rather than a slice of the batch arena: the
  // table pass writes it on the GPU and the remap pass must read that same buffer.
  const BufferBinding whole_lut{set.lut.get(), 0, set.lut->size()};
  const std::string_view v = pipe.variant;
  if (is_one_of(v, {"__internal_equalize_lut", "__internal_autocontrast_lut"}))
    return std::vector<BufferBinding>{hist, whole_lut, par_b};
  if (is_one_of(v, {"__internal_histogram_clear", "__internal_equalize_histogram_l_packed"}))
    return std::vector<BufferBinding>{in_b, hist, par_b};
  if (is_one_of(v, {"__internal_equalize_histogram", "__internal_equalize_histogram_rgb_packed"}))
    return std::vector<BufferBinding>{in_b, *third, hist, par_b};
  if (is_one_of(v, {"__internal_histogram_remap", "__internal_histogram_remap_rgb_packed"}))
    return std::vector<BufferBinding>{in_b, out_b, par_b, whole_lut};
  switch (pipe.binding_count) {
    case 2:
      // A pipeline with its output first takes no input image; it produces the pixels from its
      // parameters alone.
      if (pipe.output_at_binding0) return std::vector<BufferBinding>{out_b, par_b};
      return std::vector<BufferBinding>{in_b, out_b};
    case 3:
      // Compositing has no output binding: the current image stands in the second place and stays
      // the current one, which is why gpu_dispatch_keeps_image answers true for it.
      if (pipe.alpha_composite) return std::vector<BufferBinding>{*second, in_b, par_b};
      return std::vector<BufferBinding>{in_b, out_b, par_b};
    case 4:
      // Three layouts share the count of four, so the order of the tests matters: a resize pass
      // with a coefficient table, then a lookup-table shader with its output second, and last a
      // shader with a second image.
      if (const auto table = gpu_resize_pass_table(v, entry(p.coefficient_slices, i))) {
        // Coefficient tables lie in the same arena as the second images, so has_second_arena must
        // be set for them too.
        auto coeffs = auxiliary_binding(arena_buffer(batch.has_second_arena, set.batch_img2),
                                        *set.img2, table);
        if (!coeffs) return fail(coeffs.error());
        return std::vector<BufferBinding>{in_b, out_b, par_b, *coeffs};
      }
      if (pipe.output_at_binding1) return std::vector<BufferBinding>{in_b, out_b, par_b, *lut};
      return std::vector<BufferBinding>{in_b, *second, out_b, par_b};
    case 5: return std::vector<BufferBinding>{in_b, *second, *third, out_b, par_b};
    default:
      return fail(ZudError::internal(common::format("GPU pipeline {} declares {} bindings",
                                                    pipe.variant, pipe.binding_count)));
  }
}

// Finds the shader file of an internal variant, first in the table of exceptions, then by dropping
// the prefix: "__internal_pad_luma_packed" gives "pad_luma_packed.wgsl".
std::string gpu_internal_shader_file(std::string_view variant) {
  struct Row {
    std::string_view variant, file;
  };
  // Needed just for names that do not follow the prefix rule. Several variants may share a file,
  // as the plain, pad and Cover resize passes do.
  static constexpr Row ROWS[] = {
      {"__internal_histogram_remap", "point_op.wgsl"},
      {"__internal_histogram_remap_rgb_packed", "point_rgb_packed.wgsl"},
      {"__internal_equalize_lut", "equalize_cdf.wgsl"},
      {"__internal_autocontrast_lut", "autocontrast_cutoff.wgsl"},
      {"__internal_resize_h", "resize_convolution_h.wgsl"},
      {"__internal_resize_v", "resize_convolution_v.wgsl"},
      {"__internal_resize_h_typed", "resize_convolution_h_typed.wgsl"},
      {"__internal_resize_v_typed", "resize_convolution_v_typed.wgsl"},
      {"__internal_resize_h_typed_int", "resize_convolution_h_typed_int.wgsl"},
      {"__internal_resize_v_typed_int", "resize_convolution_v_typed_int.wgsl"},
      {"__internal_resize_h_typed_exact", "resize_convolution_h_typed_exact.wgsl"},
      {"__internal_resize_v_typed_exact", "resize_convolution_v_typed_exact.wgsl"},
      {"__internal_resize_v_pad_rgbx", "resize_convolution_v_pad_rgbx.wgsl"},
      {"__internal_resize_h_pad_luma_packed", "resize_convolution_h.wgsl"},
      {"__internal_resize_v_pad_luma_packed", "resize_convolution_v.wgsl"},
      {"__internal_resize_h_cover_native_packed", "resize_convolution_h.wgsl"},
      {"__internal_resize_v_cover_native_packed", "resize_convolution_v.wgsl"},
      {"__internal_pad_place", "pad.wgsl"},
      {"__internal_blur_h", "box_blur_h.wgsl"},
      {"__internal_blur_v", "box_blur_v.wgsl"},
      {"__internal_blur_h_rgb_packed", "box_blur_h_rgb_packed.wgsl"},
      {"__internal_blur_v_rgb_packed", "box_blur_v_rgb_packed.wgsl"},
      {"__internal_blur_h_la_packed", "box_blur_h_la_packed.wgsl"},
      {"__internal_blur_v_la_packed", "box_blur_v_la_packed.wgsl"},
      {"__internal_blur_h_luma_packed", "box_blur_h_luma_packed.wgsl"},
      {"__internal_blur_v_luma_packed", "box_blur_v_luma_packed.wgsl"},
  };
  for (const Row& r : ROWS)
    if (r.variant == variant) return std::string(r.file);
  // Every other internal shader is named after its variant.
  static constexpr std::string_view PREFIX = "__internal_";
  if (variant.starts_with(PREFIX)) variant.remove_prefix(PREFIX.size());
  return std::string(variant) + ".wgsl";
}

// Looks in the registry first and then among the embedded shaders. The operation key serves the
// error messages and plays no part in the lookup.
Result<std::shared_ptr<const CachedPipeline>> resolve_gpu_variant(GpuInner& gpu,
                                                                  std::string_view variant,
                                                                  std::string_view op_key) {
  auto reg = registry::registry();
  if (!reg) return fail(reg.error());
  if (const auto it = (*reg)->find(variant); it != (*reg)->end()) {
    // A registered variant without a file or source is an error; it does not fall back to the
    // embedded table.
    if (!it->second.shader_file)
      return fail(ZudError::value(
          common::format("GPU operation '{}' has no registered shader name", op_key)));
    if (it->second.shader_source.empty())
      return fail(ZudError::value(
          common::format("GPU operation '{}' has no registered shader source", op_key)));
    return gpu.resolve_pipeline(it->first, *it->second.shader_file, it->second.shader_source);
  }
  const std::string file = gpu_internal_shader_file(variant);
  // The embedded table lives for the process, as the pipeline cache needs.
  const auto shaders = embedded_shaders();
  const auto it = std::find_if(shaders.begin(), shaders.end(),
                               [&](const EmbeddedShader& e) { return e.file == file; });
  if (it == shaders.end())
    return fail(ZudError::value(
        common::format("GPU operation '{}' has no registered shader source", op_key)));
  return gpu.resolve_pipeline(variant, it->file, it->source);
}

// Resolves the plan entry by entry and stops at the first variant that fails. An absorbed entry
// has no variants, so its pipeline list stays empty and encode_gpu_batch records nothing for it.
Result<std::vector<ResolvedOp>> resolve_gpu_encoding(GpuInner& gpu,
                                                     std::span<const PipelineOp> ops,
                                                     std::span<const EncodedOp> plan,
                                                     std::optional<Mode> mode) {
  if (plan.size() != ops.size())
    return fail(ZudError::internal("GPU encoding plan does not match its operations"));
  std::vector<ResolvedOp> out(ops.size());
  const auto m = mode;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    out[i].clears_histogram = plan[i].clears_histogram;
    if (const auto* pad = ops[i].get_if<op::Pad>()) {
      out[i].pad = true;
      const bool nearest = pad->filter == ResampleFilter::Nearest;
      // Set for "F" with a filter other than Nearest and for "I" with Nearest. encode_gpu_batch
      // uses it to word its error about missing contain dimensions.
      out[i].typed_pad = (m == Mode::F && !nearest) || (m == Mode::I && nearest);
    }
    out[i].pipelines.reserve(plan[i].variants.size());
    for (std::string_view v : plan[i].variants) {
      auto p = resolve_gpu_variant(gpu, v, variant_key(ops[i]));
      if (!p) return fail(p.error());
      out[i].pipelines.push_back(std::move(*p));
    }
  }
  return out;
}

namespace {

WorkgroupGrid grid_of(const NativeOutputLayout& p) { return {p.workgroups_x, p.workgroups_y}; }

// The grid of a variant whose output plan was made in preparation: none for
// the others; a plan that is missing is an error.
Result<std::optional<WorkgroupGrid>> planned_grid(std::string_view v, const PreparedParams& p) {
  using G = std::optional<WorkgroupGrid>;
  // Expand is the exception among these variants: without a plan it goes on to the general grid
  // instead of failing.
  if (v == "Expand" && p.expand_plan)
    return G(WorkgroupGrid{p.expand_plan->workgroups_x, p.expand_plan->workgroups_y});
  if (v == "__internal_transform_l_nearest_packed") {
    if (!p.luma_transform_plan)
      return fail(ZudError::internal("packed-L Transform shader has no checked output plan"));
    return G(WorkgroupGrid{p.luma_transform_plan->workgroups_x,
                           p.luma_transform_plan->workgroups_y});
  }
  if (v == "__internal_transform_la_nearest_packed") {
    if (!p.la_transform_plan)
      return fail(ZudError::internal("packed-LA Transform shader has no checked output plan"));
    return G(grid_of(*p.la_transform_plan));
  }
  if (v == "__internal_transform_rgb_nearest_packed") {
    if (!p.rgb_plan)
      return fail(ZudError::internal("packed-RGB Transform shader has no checked output plan"));
    return G(grid_of(*p.rgb_plan));
  }
  // These packed RGB shaders share a single layout, so both blur directions run over the same
  // grid.
  if (is_one_of(v, {"__internal_point_rgb_packed", "__internal_histogram_remap_rgb_packed",
                    "__internal_blur_h_rgb_packed", "__internal_blur_v_rgb_packed",
                    "__internal_median_filter_3x3_rgb_packed",
                    "__internal_max_filter_3x3_rgb_packed",
                    "__internal_min_filter_3x3_rgb_packed"})) {
    if (!p.rgb_plan)
      return fail(ZudError::internal("packed-RGB point shader has no checked output plan"));
    return G(grid_of(*p.rgb_plan));
  }
  // The two Cover passes have separate grids, since the horizontal one fills an intermediate image
  // whose size can differ from the output.
  if (v == "__internal_resize_h_cover_native_packed") {
    if (!p.cover_plan)
      return fail(
          ZudError::internal("packed native-L Cover intermediate has no dispatch plan"));
    return G(WorkgroupGrid{p.cover_plan->horizontal_grid_x, p.cover_plan->horizontal_grid_y});
  }
  if (v == "__internal_resize_v_cover_native_packed") {
    if (!p.cover_plan)
      return fail(ZudError::internal("packed native-L Cover output has no dispatch plan"));
    return G(WorkgroupGrid{p.cover_plan->vertical_grid_x, p.cover_plan->vertical_grid_y});
  }
  // An empty value inside a successful result means "not planned here" and sends encode_dispatch
  // to gpu_dispatch_grid.
  return G{};
}

// One dispatch of a pipeline over the given sizes; answers where the image
// lies afterwards.
Result<bool> encode_dispatch(GpuDevice& device, GpuCommandEncoder& encoder,
                             const CachedPipeline& pipe, std::size_t i,
                             const PreparedGpuBatch& batch, BufferPool& set, bool in_a,
                             std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                             std::uint32_t out_h, std::uint32_t max_workgroups,
                             std::vector<ObjectPtr>& keep) {
  // Bindings, grid and bind group are all settled before the encoder is touched, so a dispatch
  // that fails here records nothing of itself.
  auto bindings = gpu_dispatch_bindings(pipe, i, batch, set, in_a);
  if (!bindings) return fail(bindings.error());
  auto planned = planned_grid(pipe.variant, batch.params);
  if (!planned) return fail(planned.error());
  auto grid = *planned ? Result<WorkgroupGrid>(**planned)
                       : gpu_dispatch_grid(pipe.variant, in_w, in_h, out_w, out_h, max_workgroups);
  if (!grid) return fail(grid.error());
  const WorkgroupGrid g = *grid;
  ObjectPtr group = device.create_bind_group(pipe.variant, *pipe.bind_group_layout, *bindings);
  if (!group) return fail(ZudError::value("GPU bind group creation failed"));
  encoder.dispatch(*pipe.pipeline, *group, g.x, g.y, 1);
  record_gpu_shader_dispatch(pipe.variant, pipe.shader_file, std::uint64_t{g.x} * g.y);
  // Hands the bind group to the caller's list, so that it outlives this call while the recorded
  // commands still refer to it.
  keep.push_back(std::move(group));
  return gpu_dispatch_keeps_image(pipe.variant, pipe.alpha_composite) ? in_a : !in_a;
}

}  // namespace

// Records the whole batch and returns the flag for the buffer holding the final image. An error
// part-way leaves the earlier dispatches in the encoder, so the caller must not treat it as a
// complete batch.
Result<bool> encode_gpu_batch(GpuDevice& device, GpuCommandEncoder& encoder,
                              const PreparedGpuBatch& batch, std::span<const ResolvedOp> resolved,
                              BufferPool& set, bool in_a, std::uint32_t max_workgroups,
                              std::vector<ObjectPtr>& keep) {
  const PreparedParams& p = batch.params;
  // The loop indexes these lists without further checks, so their lengths must agree first.
  if (resolved.size() != p.params_slices.size() ||
      p.input_sizes.size() != p.params_slices.size() ||
      p.output_sizes.size() != p.params_slices.size())
    return fail(ZudError::internal("GPU prepared batch lists differ in length"));
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const ResolvedOp& r = resolved[i];
    const auto [in_w, in_h] = p.input_sizes[i];
    const auto [out_w, out_h] = p.output_sizes[i];
    // Captures in_a by reference and updates it, so the next dispatch reads what this one wrote.
    // Calls must therefore be made in execution order.
    const auto dispatch = [&](const CachedPipeline& pipe, std::uint32_t iw, std::uint32_t ih,
                              std::uint32_t ow, std::uint32_t oh) -> Result<void> {
      auto flag = encode_dispatch(device, encoder, pipe, i, batch, set, in_a, iw, ih, ow, oh,
                                  max_workgroups, keep);
      if (!flag) return fail(flag.error());
      in_a = *flag;
      return {};
    };
    if (r.pad) {
      // Resize into the contained size, then place it on the canvas; a
      // step that would change nothing is left out.
      const auto contain = i < p.pad_contain_sizes.size() ? p.pad_contain_sizes[i] : std::nullopt;
      // Placement is pipeline 2, so fewer than three pipelines cannot be run, just as a pad
      // without its contained size cannot.
      if (!contain || r.pipelines.size() < 3)
        return fail(ZudError::internal(r.typed_pad ? "GPU I Pad is missing its contain dimensions"
                                                   : "GPU Pad is missing its contain dimensions"));
      const auto [cw, ch] = *contain;
      // A 400 × 200 image on a 300 × 300 canvas is contained at 300 × 150 and takes a horizontal,
      // a vertical and a placement dispatch. If input, contained size and canvas are all equal,
      // nothing is dispatched and the flag keeps its value.
      if (Dims{cw, ch} != Dims{in_w, in_h}) {
        if (auto e = dispatch(*r.pipelines[0], in_w, in_h, cw, ch); !e) return fail(e.error());
        // Placement must be left out after the fused pass, because its output already has the
        // canvas size.
        if (r.pipelines.size() == 4) {
          // The fused vertical pass writes the whole canvas.
          if (auto e = dispatch(*r.pipelines[3], in_w, in_h, out_w, out_h); !e)
            return fail(e.error());
          continue;
        }
        if (auto e = dispatch(*r.pipelines[1], in_w, in_h, cw, ch); !e) return fail(e.error());
      }
      // Compared with the canvas on its own, so an image that needed no resize is still placed
      // when the canvas is larger.
      if (Dims{cw, ch} != Dims{out_w, out_h}) {
        if (auto e = dispatch(*r.pipelines[2], cw, ch, out_w, out_h); !e) return fail(e.error());
      }
      continue;
    }
    // Recorded ahead of the operation's first dispatch, so the gather pass starts counting from
    // zero.
    if (r.clears_histogram) encoder.clear_buffer(*set.histogram, 0, set.histogram->size());
    for (const auto& pipe : r.pipelines) {
      // The horizontal resize pass computes only the rows its vertical
      // table reads.
      std::uint32_t rows = in_h;
      // The smaller row count goes to the horizontal pass alone; the vertical pass still gets
      // in_h. With 1000 input rows of which 200 are needed, the grid shrinks from 63 groups down
      // to 13.
      if (is_one_of(pipe->variant, {"__internal_resize_h", "__internal_resize_h_typed",
                                    "__internal_resize_h_typed_int",
                                    "__internal_resize_h_typed_exact"}) &&
          i < p.boxed_crops.size() &&
          p.boxed_crops[i])
        rows = p.boxed_crops[i]->rows;
      // The passes of an operation get the same output size, and gpu_dispatch_grid decides by
      // variant which dimensions count: a plain horizontal resize takes out_w by rows, its
      // vertical partner out_w by out_h.
      if (auto e = dispatch(*pipe, in_w, rows, out_w, out_h); !e) return fail(e.error());
    }
  }
  return in_a;
}

}  // namespace quarne::compute::pool_gpu
