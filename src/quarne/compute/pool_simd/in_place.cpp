#include "quarne/compute/pool_simd/in_place.h"

#include <array>
#include <cmath>
#include <cstring>

#include "quarne/compute/pool_simd/enhance.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/paste.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/compute/pool_simd/paste_engine.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
using V = raster::DynamicVariant;

namespace {

NativePastePlan paste_plan(const DynamicImage& image, const op::Paste& p, const ModeText& mode) {
  return native_paste_plan_for_image(image, p.source, p.left, p.top, p.width, p.height, p.mask,
                                     p.mask_from_alpha, mode);
}

// The planned paste written straight into the owned buffer: the engines check
// every length and bound before the first byte moves.
Result<bool> paste(DynamicImage& image, const op::Paste& p, const ModeText& mode) {
  const NativePastePlan plan = paste_plan(image, p, mode);
  if (plan.kind == PasteKind::None) return false;
  auto operands = planned_paste_operands(p, plan);
  if (!operands) return fail(operands.error());
  if (!*operands) return false;
  const DynamicImage& source = *(*operands)->source;
  const auto& mask = (*operands)->mask_bytes;
  if (plan.layout.name == "I;16") {
    auto* dst = image.get_if_mut<raster::Luma16Buffer>();
    const auto* src = source.get_if<raster::Luma16Buffer>();
    if (dst == nullptr || src == nullptr) return false;
    return native_paste_luma16_apply(dst->inner_pixels_mut(), src->samples(), mask, image.width(),
                                     image.height(), plan);
  }
  auto bytes = image.as_bytes_mut();
  if (!bytes) return false;
  return native_paste_apply(*bytes, source.as_bytes(), mask, image.width(), image.height(), plan);
}

}  // namespace

bool simd_in_place_eligible(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  if (const SimdOp* row = simd_op(op.kind()))
    return row->in_place_rule != nullptr && row->in_place_rule(image, op, mode);
  switch (op.kind()) {
    case OpKind::Paste: return paste_plan(image, *op.get_if<op::Paste>(), mode).kind != PasteKind::None;
    default: return false;
  }
}

Result<bool> simd_execute_in_place(DynamicImage& image, const PipelineOp& op,
                                   const ModeText& mode) {
  if (const SimdOp* row = simd_op(op.kind()))
    return row->in_place != nullptr ? row->in_place(image, op, mode) : Result<bool>(false);
  switch (op.kind()) {
    case OpKind::Paste: return paste(image, *op.get_if<op::Paste>(), mode);
    default: return false;
  }
}

Result<void> in_place_step(BatchState& batch, const PipelineOp& op) {
  return in_place_step_with(batch, op, [&](DynamicImage& image) {
    return simd_execute_in_place(image, op, batch.tracked());
  });
}

}  // namespace quarne::compute::pool_simd
