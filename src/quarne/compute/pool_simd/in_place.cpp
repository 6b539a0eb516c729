#include "quarne/compute/pool_simd/in_place.h"

#include <array>
#include <cmath>
#include <cstring>

#include "quarne/compute/pool_simd/draw_ops.h"
#include "quarne/compute/pool_simd/enhance.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/paste.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/compute/pool_simd/paste_engine.h"
#include "quarne/compute/pool_simd/point_lut.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
using V = raster::DynamicVariant;

namespace {

// Width and height non-zero and width × height × c non-zero in 32 bits.
bool sized32(const DynamicImage& image, std::uint8_t c) {
  std::uint32_t p, n;
  return image.width() != 0 && image.height() != 0 &&
         !__builtin_mul_overflow(image.width(), image.height(), &p) &&
         !__builtin_mul_overflow(p, std::uint32_t{c}, &n) && n != 0;
}

bool brightness(DynamicImage& image, double factor, const ModeText& mode) {
  if (factor == 1.0) {
    record_pipeline_operation_path(PATH_NATIVE_COPY);
    return true;
  }
  // Halving, quartering and eighthing the grey of "LA" are exact shifts; every
  // other case maps through the CPU's own table of i × factor.
  std::optional<unsigned> shift;
  if (image.variant() == V::ImageLumaA8 && mode_in(mode, {"LA"})) {
    if (factor == 0.5) shift = 1;
    if (factor == 0.25) shift = 2;
    if (factor == 0.125) shift = 3;
  }
  return native_brightness_transform_in_place(image, mode, brightness_lut(factor), shift);
}

Result<bool> eval(DynamicImage& image, const op::Eval& op, const ModeText& mode) {
  const auto c = native_point_channels(image.variant(), mode);
  if (!c || !op.table || op.table->size() != std::size_t{256} * *c) return false;
  std::uint64_t len;
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  if (__builtin_mul_overflow(pixels, std::uint64_t{*c}, &len) || len != image.as_bytes().size())
    return false;
  const auto& tables = *op.table;
  bool identity = true;
  for (std::size_t k = 0; k < tables.size() && identity; ++k) identity = tables[k] == k % 256;
  if (identity) {
    record_pipeline_operation_path(PATH_NATIVE_COPY);
    return true;
  }
  auto bytes = image.as_bytes_mut();
  if (!bytes) return false;
  const auto counts = native_lut_apply(*bytes, image.width(), image.height(), *c, tables);
  if (!counts) return false;
  record_pipeline_operation_vector_blocks(counts->first);
  record_pipeline_operation_scalar_tail(counts->second);
  record_pipeline_operation_path(PATH_VECTOR);
  return true;
}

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
    case OpKind::Brightness: {
      const auto c = native_brightness_layout(image.variant(), mode);
      return c && sized32(image, *c);
    }
    case OpKind::Eval: {
      const auto c = native_point_channels(image.variant(), mode);
      const auto& table = op.get_if<op::Eval>()->table;
      return c && table && table->size() == std::size_t{256} * *c && image.as_bytes().size() >= 16;
    }
    case OpKind::Paste: return paste_plan(image, *op.get_if<op::Paste>(), mode).kind != PasteKind::None;
    default: return simd_draw_in_place_eligible(image, op, mode);
  }
}

Result<bool> simd_execute_in_place(DynamicImage& image, const PipelineOp& op,
                                   const ModeText& mode) {
  if (const SimdOp* row = simd_op(op.kind()))
    return row->in_place != nullptr ? row->in_place(image, op, mode) : Result<bool>(false);
  switch (op.kind()) {
    case OpKind::Brightness: return brightness(image, op.get_if<op::Brightness>()->factor, mode);
    case OpKind::Eval: return eval(image, *op.get_if<op::Eval>(), mode);
    case OpKind::Paste: return paste(image, *op.get_if<op::Paste>(), mode);
    default: return simd_draw_in_place(image, op, mode);
  }
}

Result<void> in_place_step(BatchState& batch, const PipelineOp& op) {
  return in_place_step_with(batch, op, [&](DynamicImage& image) {
    return simd_execute_in_place(image, op, batch.tracked());
  });
}

}  // namespace quarne::compute::pool_simd
