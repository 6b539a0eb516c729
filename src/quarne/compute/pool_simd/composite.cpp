#include "quarne/compute/pool_simd/composite.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/compute/pool_simd/paste_engine.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

#include "quarne/image/image.h"

namespace quarne::compute::pool_simd {

NativePastePlan native_composite_plan_for_image(const raster::DynamicImage& image,
                                                const SharedImage& image2, const SharedImage& mask,
                                                std::uint8_t mask_alpha, const ModeText& mode) {
  const auto layout = native_paste_layout(image.variant(), mode);
  if (!layout || !image2 || !mask) return {};
  const auto size2 = image2->size();
  const auto mode2 = image2->mode();
  if (!size2 || !mode2 || *mode2 != layout->mode) return {};
  const auto mask_mode = mask->mode();
  const auto mask_size = mask->size();
  if (!mask_mode || !mask_size) return {};
  const auto ml = native_paste_mask_layout(*mask_mode, mask_alpha);
  if (!ml) return {};

  // Only the overlap of the three images, from their top-left corners, is
  // blended; the rest of the second image stays. The current image and the
  // mask are read packed to the overlap's width.
  NativePastePlan plan;
  std::uint64_t w = std::min({image.width(), size2->first, mask_size->first});
  std::uint64_t h = std::min({image.height(), size2->second, mask_size->second});
  if (w == 0 || h == 0) w = h = 0;
  plan.region = {0, 0, 0, 0, w, h};
  plan.src_width = w;
  plan.src_height = h;
  plan.layout = *layout;
  plan.mask_channels = ml->mode_length;
  plan.mask_alpha_index = ml->alpha_index;
  // A composite weighs both images by the mask value whatever the mask's
  // mode: an "RGBa" mask's alpha is a plain weight here, not premultiplied.
  plan.mask_premultiplied = false;
  plan.kind = ml->bilevel ? PasteKind::Bilevel : PasteKind::Masked;
  return plan;
}

namespace {

using V = raster::DynamicVariant;

struct CompositeOperands {
  SharedPixels second, mask;
};

// The second image and the mask of c, materialised, when their storage is
// what the plan reads (whole-byte pixels of the plan's layout and of the
// mask's channel count, each buffer exactly its image's bytes); none where
// it is not: the CPU converts such operands.
Result<std::optional<CompositeOperands>> composite_operands(const op::CompositeModule& c,
                                                            const NativePastePlan& plan) {
  auto second = c.image->materialized_shared();
  if (!second) return fail(second.error());
  if (!native_paste_actual_layout(**second, plan.layout)) return std::optional<CompositeOperands>{};
  auto mask = c.mask->materialized_shared();
  if (!mask) return fail(mask.error());
  const raster::DynamicImage& mk = **mask;
  static constexpr V BY_CHANNELS[] = {V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8};
  std::uint32_t mask_bytes;
  if (plan.mask_channels < 1 || plan.mask_channels > 4 ||
      mk.variant() != BY_CHANNELS[plan.mask_channels - 1] ||
      __builtin_mul_overflow(mk.width(), mk.height(), &mask_bytes) ||
      __builtin_mul_overflow(mask_bytes, std::uint32_t(plan.mask_channels), &mask_bytes) ||
      mask_bytes != mk.as_bytes().size())
    return std::optional<CompositeOperands>{};
  return std::optional<CompositeOperands>(CompositeOperands{std::move(*second), std::move(*mask)});
}

// Whether the composite runs here: a plan, and the current image and the
// operands stored as it reads them. The operands are materialised for the
// test; the adapter then shares the same pixels. One that cannot be computed
// is left to the CPU, which reports its error.
bool composite_runs(const raster::DynamicImage& image, const op::CompositeModule& c,
                    const NativePastePlan& plan) {
  if (plan.kind == PasteKind::None || !native_paste_actual_layout(image, plan.layout)) return false;
  const auto operands = composite_operands(c, plan);
  return operands && operands->has_value();
}

// The top-left w × h pixels of an image `width` pixels wide, c bytes each, as
// one packed run: a prefix of its bytes when its rows are w wide, else rows
// copied into spare.
Result<std::span<const std::uint8_t>> top_left(const raster::DynamicImage& image, std::uint64_t c,
                                               std::uint64_t w, std::uint64_t h,
                                               raster::ByteSamples& spare) {
  const auto bytes = image.as_bytes();
  const std::uint64_t row = w * c, stride = std::uint64_t{image.width()} * c;
  if (stride == row) return bytes.first(row * h);
  auto packed = raster::uninit_bytes(row * h);
  if (!packed) return fail(packed.error());
  spare = std::move(*packed);
  for (std::uint64_t y = 0; y < h; ++y)
    std::memcpy(spare.data() + y * row, bytes.data() + y * stride, row);
  return std::span<const std::uint8_t>(spare.data(), row * h);
}

}  // namespace

Result<raster::DynamicImage> simd_blend_module(const raster::DynamicImage&, const PipelineOp& op,
                                               const ModeText&) {
  auto rec = pool_cpu::ops::expect_op<op::BlendModule>(op);
  if (!rec) return fail(rec.error());
  const op::BlendModule& b = **rec;
  if (!std::isfinite(b.alpha) || !b.image) return fail(refusal("BlendModule"));
  if (auto m = b.image->mode(); !m) return fail(m.error());
  if (auto px = b.image->materialized_shared(); !px) return fail(px.error());
  return fail(refusal("BlendModule"));
}

Result<raster::DynamicImage> simd_composite_module(const raster::DynamicImage& image,
                                                   const PipelineOp& op, const ModeText& mode) {
  auto rec = pool_cpu::ops::expect_op<op::CompositeModule>(op);
  if (!rec) return fail(rec.error());
  const op::CompositeModule& c = **rec;
  const ZudError refused = refusal("CompositeModule");
  const auto plan = native_composite_plan_for_image(image, c.image, c.mask, c.mask_alpha, mode);
  if (plan.kind == PasteKind::None || !native_paste_actual_layout(image, plan.layout))
    return fail(refused);
  auto operands = composite_operands(c, plan);
  if (!operands) return fail(operands.error());
  if (!*operands) return fail(refused);
  const raster::DynamicImage& b = *(*operands)->second;
  const raster::DynamicImage& mk = *(*operands)->mask;

  // Inside both images: the overlap is at most either size.
  const std::uint64_t w = plan.region.width, h = plan.region.height;
  raster::ByteSamples packed_source, packed_mask;
  const auto source = top_left(image, plan.layout.channels, w, h, packed_source);
  if (!source) return fail(source.error());
  const auto mask_bytes = top_left(mk, plan.mask_channels, w, h, packed_mask);
  if (!mask_bytes) return fail(mask_bytes.error());

  const auto bytes2 = b.as_bytes();
  auto out = raster::uninit_bytes(bytes2.size());
  if (!out) return fail(out.error());
  record_pipeline_allocation(bytes2.size());
  // The copy of image2 is made by the paste as it passes each row; its counts
  // are those of a 16-byte block copy, except on "L".
  if (!native_paste_apply_into(*out, bytes2, *source, *mask_bytes, b.width(), b.height(), plan))
    return fail(refused);
  if (plan.layout.mode != Mode::L) {
    record_pipeline_operation_vector_blocks(ceil16(bytes2.size()));
    record_pipeline_operation_scalar_tail(bytes2.size() % 16);
  }
  auto result = image_utils::raw_bytes_to_image_with_empty(b.width(), b.height(), std::move(*out),
                                                           plan.layout.channels, true);
  if (!result) return fail(result.error());
  return image::preserve_mode(b.variant(), std::move(*result));
}

namespace {

// No blend kernel: declined on every image and shape, so routing keeps it on the CPU.
bool never(const raster::DynamicImage&, const PipelineOp&, const ModeText&) { return false; }
bool never_by_shape(const SimdShape&, const PipelineOp&, const ModeText&) { return false; }

bool composite_image_rule(const raster::DynamicImage& image, const PipelineOp& op,
                          const ModeText& mode) {
  const auto& o = *op.get_if<op::CompositeModule>();
  return composite_runs(image, o,
                        native_composite_plan_for_image(image, o.image, o.mask, o.mask_alpha, mode));
}

bool composite_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto& o = *op.get_if<op::CompositeModule>();
  const auto layout = native_paste_shape_layout(s.kind, mode);
  if (!layout || !o.image || !o.mask) return false;
  const auto size2 = o.image->size();
  const auto mode2 = o.image->mode();
  if (!size2 || !mode2 || *mode2 != layout->mode) return false;
  const auto mask_mode = o.mask->mode();
  return mask_mode && o.mask->size() && native_paste_mask_layout(*mask_mode, o.mask_alpha);
}

// Shape kind of a mode, as a composite's operand leaves it.
std::uint8_t kind_of_mode(Mode m) {
  if (mode_in(m, {Mode::One, Mode::L, Mode::P})) return 0;
  if (mode_in(m, {Mode::I, Mode::F})) return 3;
  if (mode_in(m, {Mode::LA, Mode::PA})) return 1;
  if (mode_in(m, {Mode::RGB, Mode::HSV, Mode::YCbCr})) return 2;
  if (mode_in(m, {Mode::RGBA, Mode::CMYK, Mode::RGBa, Mode::RGBX})) return 3;
  return SHAPE_KIND_OTHER;
}

// The result takes the second image's size and storage.
std::optional<SimdShape> composite_after(const SimdShape& s, const PipelineOp& op) {
  const auto& image = op.get_if<op::CompositeModule>()->image;
  if (!image) return std::nullopt;
  const auto size = image->size();
  const auto m = image->mode();
  if (!size || !m) return std::nullopt;
  SimdShape n = s;
  std::tie(n.width, n.height) = *size;
  n.kind = kind_of_mode(*m);
  return n;
}

constexpr SimdOp ROWS[] = {
    {OpKind::BlendModule, simd_blend_module, never, never_by_shape},
    {.kind = OpKind::CompositeModule,
     .run = simd_composite_module,
     .image_rule = composite_image_rule,
     .shape_rule = composite_shape_rule,
     .after = composite_after},
};

}  // namespace

std::span<const SimdOp> composite_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
