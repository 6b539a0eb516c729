#include "quarne/compute/pool_gpu/preflight.h"

#include <algorithm>

#include "common/format.h"
#include "common/log.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/resource_estimate.h"
#include "quarne/compute/pool_gpu/routing_checks.h"
#include "quarne/compute/pool_gpu/single_chunk.h"
#include "quarne/compute/registry.h"

namespace quarne::compute::pool_gpu {

namespace {

PreflightOutcome refuse(std::string reason, bool logged = true) {
  if (logged)
    ZLOG(Debug, "compute::gpu",
         common::format("[GPU] dispatch preflight routed batch to CPU: {}", reason));
  return PreflightOutcome{std::move(reason), false};
}

bool two_input(const PipelineOp& op) {
  const auto k = static_cast<std::size_t>(op.kind());
  return (k >= static_cast<std::size_t>(OpKind::Add) &&
          k <= static_cast<std::size_t>(OpKind::LogicalXor)) ||
         op.is<op::AlphaComposite>() || op.is<op::BlendModule>();
}

}  // namespace

Result<PreflightOutcome> gpu_preflight(std::span<const PipelineOp> ops,
                                       const raster::DynamicImage& image, const ModeText& mode,
                                       std::uint32_t dispatch_limit) {
  const ModeView mv = mode ? ModeView(*mode) : std::nullopt;

  // The first road has shaders for few operations; the others are refused
  // with the road's text before any proof or walk runs. This also keeps the
  // second images (noise and spread fields draw from the shared random
  // generator) from being gathered for a batch the device will not run.
  for (const PipelineOp& op : ops)
    if (!single_chunk_has_shader(op))
      return refuse(common::format("GPU does not support {}", variant_key(op)), false);

  for (const PipelineOp& op : ops) {
    const auto* p = op.get_if<op::PutPixel>();
    if (p != nullptr && p->kind != 0 && !(mv && *mv == "P"))
      return refuse("palette index requires P logical mode", false);
  }
  if (gpu_batch_has_nonterminal_mode_change(ops)) {
    ZLOG(Debug, "compute::gpu",
         "[GPU] dispatch preflight routed batch to CPU: mode-changing op is not terminal");
    return PreflightOutcome{"non-terminal mode change", false};
  }
  if (static_cast<std::uint8_t>(image.variant()) >= 4 &&
      !gpu_luma16_geometry_is_supported(ops, image, mv) &&
      !gpu_luma16_convert_is_supported(ops, image.variant()) &&
      !(ops.size() == 1 && ops[0].is<op::Paste>() &&
        image.variant() == raster::DynamicVariant::ImageLuma16))
    return refuse("unsupported native pixel layout");

  const bool int_mode = mv && *mv == "I";
  for (const PipelineOp& op : ops) {
    const bool int_filter = int_mode && (op.is<op::Filter3x3>() || op.is<op::Filter5x5>()) &&
                            (gpu_int_filter_is_supported(ops, image) ||
                             gpu_int_filter_resize_chain_is_supported(ops, image));
    auto ok = registry::gpu_supports(op);
    if (!ok) return fail(ok.error());
    if (!*ok && !int_filter) return refuse("no valid single-dispatch shader contract", false);
  }
  if (auto v = validate_gpu_operations(ops, image, mv); !v)
    return refuse(v.error().display(), false);

  const auto [w, h] = image.dimensions();
  const bool exempt =
      (w == 0 || h == 0) && !ops.empty() && std::ranges::all_of(ops, two_input);
  if (!exempt && gpu_dimensions_require_cpu(ops, image, mv))
    return refuse("unsafe primary image dimensions");

  std::vector<AuxiliaryImages> aux;
  aux.reserve(ops.size());
  std::uint32_t cw = w, ch = h;
  for (const PipelineOp& op : ops) {
    auto a = extract_auxiliary_images(op, cw, ch, nullptr);
    if (!a) return fail(a.error());
    aux.push_back(std::move(*a));
    if (const auto out = op_output_dims(op, cw, ch)) std::tie(cw, ch) = *out;
  }
  if (exempt) {
    if (gpu_empty_two_input_inputs_are_safe(ops, image, aux)) return PreflightOutcome{{}, true};
    return refuse("unsafe or incomplete empty-image inputs");
  }
  if (gpu_pipeline_requires_cpu(ops, image, aux, mv))
    return refuse("unsafe or incomplete image dimensions");
  if (gpu_dispatch_dimensions_require_cpu(ops, w, h, dispatch_limit, mv, false))
    return refuse("adapter workgroup limit");
  // A batch larger than the working limit is finished on the host.
  if (auto c = gpu_batch_capacity(ops, w, h, aux, mv); !c) return refuse(c.error().display());
  return PreflightOutcome{};
}

}  // namespace quarne::compute::pool_gpu
