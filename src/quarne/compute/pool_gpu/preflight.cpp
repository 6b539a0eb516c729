#include "quarne/compute/pool_gpu/preflight.h"

#include <algorithm>

#include "common/format.h"
#include "common/log.h"
#include "quarne/compute/pool_cpu/ops/draw/canvas.h"
#include "quarne/compute/pool_cpu/ops/spread_noise.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/native/byte_ops.h"
#include "quarne/compute/pool_gpu/native/composite.h"
#include "quarne/compute/pool_gpu/native/flip_transpose.h"
#include "quarne/compute/pool_gpu/native/layout_entry.h"
#include "quarne/compute/pool_gpu/routing_checks.h"
#include "quarne/compute/pool_gpu/single_chunk.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_gpu {

namespace {

PreflightOutcome refuse(std::string reason, bool logged = true) {
  if (logged)
    ZLOG(Debug, "compute::gpu",
         common::format("[GPU] dispatch preflight routed batch to CPU: {}", reason));
  PreflightOutcome out;
  out.refusal = std::move(reason);
  return out;
}

PreflightOutcome copy_of_image() {
  PreflightOutcome out;
  out.copy = true;
  return out;
}

bool two_input(const PipelineOp& op) {
  return is_channel_operation(op.kind()) || op.is<op::AlphaComposite>() ||
         op.is<op::BlendModule>();
}

}  // namespace

Result<PreflightOutcome> gpu_preflight(std::span<const PipelineOp> ops,
                                       const raster::DynamicImage& image, const ModeText& mode) {
  const ModeView mv = mode ? ModeView(*mode) : std::nullopt;

  // A batch that a native byte-plane path takes needs no shader of the
  // general road.
  const bool native_bytes =
      gpu_native_composite_offer(ops, image, mv) || gpu_native_byte_op_offer(ops, image, mv);
  for (const PipelineOp& op : ops) {
    const auto* p = op.get_if<op::PutPixel>();
    if (p != nullptr && p->kind != 0 && mv != Mode::P)
      return refuse("palette index requires P logical mode", false);
  }
  if (gpu_nonterminal_mode_change(ops, mv)) {
    ZLOG(Debug, "compute::gpu",
         "[GPU] dispatch preflight routed batch to CPU: mode-changing op is not terminal");
    return refuse("non-terminal mode change", false);
  }
  if (static_cast<std::uint8_t>(image.variant()) >= 4 &&
      !gpu_luma16_geometry_is_supported(ops, image, mv) &&
      !gpu_luma16_convert_is_supported(ops, image.variant()) &&
      !(ops.size() == 1 && ops[0].is<op::Paste>() &&
        image.variant() == raster::DynamicVariant::ImageLuma16))
    return refuse("unsupported native pixel layout");

  const bool int_mode = mv == Mode::I;
  for (const PipelineOp& op : ops) {
    const bool int_filter = int_mode && (op.is<op::Filter3x3>() || op.is<op::Filter5x5>()) &&
                            (gpu_int_filter_is_supported(ops, image) ||
                             gpu_int_filter_resize_chain_is_supported(ops, image));
    // A lone flip, transpose, merge, pad or paste may run on its native
    // path, which needs no shader of the general road.
    const bool native_geometry = ops.size() == 1 && (gpu_native_flip_transpose_candidate(op) ||
                                                     gpu_native_layout_candidate(op));
    auto ok = registry::gpu_supports(op);
    if (!ok) return fail(ok.error());
    if (!*ok && !int_filter && !native_geometry && !native_bytes)
      return refuse("no valid single-dispatch shader contract", false);
  }
  if (auto v = validate_gpu_operations(ops, image, mv); !v)
    return refuse(v.error().display(), false);

  const auto [w, h] = image.dimensions();
  const bool exempt =
      (w == 0 || h == 0) && !ops.empty() && std::ranges::all_of(ops, two_input);
  if (!exempt && gpu_dimensions_require_cpu(ops, image, mv))
    return refuse("unsafe primary image dimensions");

  // A spread by one pixel moves no pixel; only its random draws are taken.
  if (const auto* s = ops.size() == 1 ? ops[0].get_if<op::EffectSpread>() : nullptr;
      s != nullptr && s->distance == 1 && w != 0 && h != 0) {
    namespace effects = pool_cpu::ops::effects;
    if (auto r = effects::effect_spread_advance_identity_rng(w, h, s->draws.get()); !r)
      return fail(std::move(r.error()));
    record_pipeline_operation_path("native-identity");
    return copy_of_image();
  }

  if (!exempt) {
    // The midpoint check needs only the host image, so it comes before the
    // road's own refusal, and both before the auxiliary images are gathered,
    // which costs far more. (Noise and spread fields drawn for a batch then
    // refused are no loss: the host replays the same draws.)
    const auto c = std::ranges::find_if(ops, [](const PipelineOp& op) {
      return op.is<op::Contrast>();
    });
    if (c != ops.end() &&
        !gpu_contrast_mean_after_exact_prefix(image, ops, mv))
      return refuse(c == ops.begin() ? "Contrast midpoint is unavailable for this image layout"
                                     : "Contrast midpoint requires the current host image",
                    false);
    // An operation with neither a shader on the road nor a native path
    // stops here; the road's other conditions are asked before the road.
    for (const PipelineOp& op : ops)
      if (!single_chunk_has_shader(op) && !gpu_native_flip_transpose_candidate(op) &&
          !native_bytes && !(ops.size() == 1 && gpu_native_layout_candidate(op)))
        return refuse(common::format("GPU does not support {}", variant_key(op)), false);
    if (auto why = single_chunk_draw_refusal(ops)) return refuse(std::move(*why), false);
  }

  // Leading drawing operations are drawn on the host on one canvas, as the
  // host draws a run: each one's result is the previous one's plus its own
  // shape, and the device copies the last. They all share that one canvas,
  // so a run costs one canvas, not one per shape.
  std::vector<AuxiliaryImages> aux;
  aux.reserve(ops.size());
  std::uint64_t canvas_bytes = 0;
  const auto leading = static_cast<std::size_t>(
      std::ranges::find_if_not(ops, quarne::draw::is_draw_op) - ops.begin());
  if (leading != 0) {
    auto drawn = quarne::draw::execute_draw_batch(ops.first(leading), image, mode);
    if (!drawn) return fail(std::move(drawn.error()));
    canvas_bytes = drawn->as_bytes().size();
    auto a = extract_auxiliary_images(ops[0], w, h, &*drawn);
    if (!a) return fail(a.error());
    aux.assign(leading, *a);
  }
  Dims size{w, h};
  for (const PipelineOp& op : ops.subspan(leading)) {
    auto a = extract_auxiliary_images(op, size.first, size.second, nullptr);
    if (!a) return fail(a.error());
    aux.push_back(std::move(*a));
    // A random step after one of unknown size would draw for a guess.
    const auto out = op_output_dims(op, size.first, size.second);
    if (!out) return refuse("unsafe or incomplete image dimensions");
    size = *out;
  }
  // The image, the drawn canvas beside its copy, and every input gathered.
  const std::uint64_t held = auxiliary_image_bytes(aux);
  const std::uint64_t peak = sat_add(sat_add(image.as_bytes().size(), canvas_bytes), held);
  const auto counted = [peak](PreflightOutcome o) {
    o.host_peak_bytes = peak;
    return o;
  };
  if (exempt) {
    if (gpu_empty_two_input_inputs_are_safe(ops, image, aux)) return counted(copy_of_image());
    return counted(refuse("unsafe or incomplete empty-image inputs"));
  }
  if (gpu_pipeline_requires_cpu(ops, image, aux, mv))
    return counted(refuse("unsafe or incomplete image dimensions"));
  PreflightOutcome out = counted({});
  out.held_bytes = held;
  out.aux = std::move(aux);
  return out;
}

}  // namespace quarne::compute::pool_gpu
