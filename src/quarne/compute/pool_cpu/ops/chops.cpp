/*
 * Combines two images byte by byte over the top-left area they share. Each public function picks a
 * RowRule and hands it to binary, which reads the operation record, switches to the scaled rule if
 * scale or offset ask for it, and fetches the operand's pixels. run_frame then brings both images
 * to 8-bit samples in the first image's channel count, allocates the output and applies the rule
 * to ranges of rows. Every row depends only on its two input rows, so the ranges can run in any
 * order. Errors return early, before any pixel is combined, except for the last size and wrapping
 * checks.
 */
#include "quarne/compute/pool_cpu/ops/chops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <type_traits>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/ops/imageops_kernels.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raster/traits/primitive.h"

namespace quarne::compute::pool_cpu::ops::chops {

namespace {

// Rows hands the work to for_rows by width and height, Bands to for_bands by output byte count.
// The choice affects how rows are divided, not the bytes they get.
enum class Schedule : std::uint8_t { Rows, Bands };

// How the bytes of one output row come from the two input rows.
struct RowRule {
  // Rule reads only the field rule; Scaled reads scaled and subtract and ignores rule.
  enum class Kind : std::uint8_t { Rule, Scaled } kind = Kind::Rule;
  ByteRule rule = ByteRule::Add;
  bool subtract = false;
  ScaledRule scaled{};
  Schedule schedule = Schedule::Bands;
  // Text of the error run_frame returns if the output holds fewer than w × h × c bytes.
  std::string_view buffer_error = "channel_op_binary buffer error";

  // n counts bytes, not pixels, so every channel goes through the same rule, a stored alpha byte
  // included.
  void apply(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n) const {
    switch (kind) {
      case Kind::Rule: return combine_bytes(rule, a, b, out, n);
      case Kind::Scaled: return combine_scaled(scaled, subtract, a, b, out, n);
    }
  }
};

// An 8-bit view of an image: the image itself when it already has 8-bit
// storage with the wanted channel count, else its conversion.
struct Bytes8 {
  std::optional<DynamicImage> owned;
  // Not owned: the image pointed to must outlive this view. It is set only when owned is empty.
  const DynamicImage* borrowed = nullptr;
  // Chooses at call time instead of storing a pointer to owned, so a Bytes8 can be moved without
  // leaving a stale pointer behind.
  const DynamicImage& get() const { return owned ? *owned : *borrowed; }
};

// The conversions return differently typed buffers; wrap turns each into a DynamicImage result and
// passes an error on. Any count other than 1, 2 or 3 gives RGBA.
Result<DynamicImage> to_layout8(const DynamicImage& img, unsigned c) {
  auto wrap = [](auto r) -> Result<DynamicImage> {
    if (!r) return fail(r.error());
    return DynamicImage(std::move(*r));
  };
  switch (c) {
    case 1: return wrap(img.to_luma8());
    case 2: return wrap(img.to_luma_alpha8());
    case 3: return wrap(img.to_rgb8());
    default: return wrap(img.to_rgba8());
  }
}

Result<Bytes8> as_bytes8(const DynamicImage& img, unsigned c) {
  Bytes8 v;
  if (byte_channels(img.variant()) == c) {
    v.borrowed = &img;
    return v;
  }
  auto conv = to_layout8(img, c);
  if (!conv) return fail(conv.error());
  v.owned = std::move(*conv);
  return v;
}

// A null operand is an error, not an empty image. The returned shared_ptr keeps the pixels alive,
// and binary holds it until run_frame is done.
Result<std::shared_ptr<const DynamicImage>> operand_pixels(const SharedImage& operand) {
  if (!operand) return fail(ZudError::value("channel operation has no second image"));
  return operand->materialized_shared();
}

EntryResult run_frame(const DynamicImage& first, const DynamicImage& operand, const RowRule& rule) {
  // 16-bit and float inputs take part through their 8-bit form; an operand of
  // another layout through the first image's layout.
  const unsigned c_first = static_cast<unsigned>(first.channels());
  auto a8 = as_bytes8(first, c_first);
  if (!a8) return fail(a8.error());
  auto b8 = as_bytes8(operand, c_first);
  if (!b8) return fail(b8.error());
  const DynamicImage& a = a8->get();
  const DynamicImage& b = b8->get();

  // The result covers only the overlap: 100 × 50 with 80 × 60 gives 80 × 50.
  const std::uint32_t w = std::min(a.width(), b.width());
  const std::uint32_t h = std::min(a.height(), b.height());
  const unsigned c = c_first;
  raster::ByteSamples out;
  // Without an overlap, out stays empty: the size check, the allocation and the row work are
  // skipped, and wrap_bytes receives zero bytes.
  if (w != 0 && h != 0) {
    auto dims = CheckedDims::create(w, h, static_cast<std::uint8_t>(c));
    if (!dims) return fail(dims.error());
    auto buf = zeroed_bytes(dims->byte_len);
    if (!buf) return fail(buf.error());
    out = std::move(*buf);
  }
  record_pipeline_allocation(out.size());

  const auto sa = a.as_bytes(), sb = b.as_bytes();
  // Each image steps by its own width, since an input may be wider than the output. RGB widths of
  // 100 and 80 give strides of 300, 240 and, for the output, 240 bytes.
  const std::size_t ra = std::size_t{a.width()} * c, rb = std::size_t{b.width()} * c;
  const std::size_t ro = std::size_t{w} * c;
  auto rows = [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y)
      rule.apply(sa.data() + y * ra, sb.data() + y * rb, out.data() + y * ro, ro);
  };
  if (!out.empty()) {
    if (rule.schedule == Schedule::Rows) for_rows(w, h, rows);
    else for_bands(out.size(), h, rows);
  }

  if (out.size() < std::size_t{w} * h * c) return fail(ZudError::value(std::string(rule.buffer_error)));
  auto wrapped = wrap_bytes(w, h, std::move(out), c, true);
  if (!wrapped) return wrapped;
  // The variant comes from first, not from a, because a may already be the 8-bit conversion.
  return image::preserve_mode(first.variant(), std::move(*wrapped));
}

template <class T>
EntryResult binary(const DynamicImage& image, const PipelineOp& op, RowRule rule) {
  auto r = expect_op<T>(op);
  if (!r) return fail(r.error());
  // Only these two records are read for scale and offset; if constexpr keeps the member access
  // from being compiled for the others.
  if constexpr (std::is_same_v<T, op::Add> || std::is_same_v<T, op::Subtract>) {
    const float scale = raster::traits::f64_to_f32((*r)->scale);
    const float offset = raster::traits::f64_to_f32((*r)->offset);
    // Scale 1 with offset 0 keeps the plain saturating rule. The whole test is negated so that a
    // NaN also takes the scaled path, where it yields 0.
    if (!(scale == 1.0f && offset == 0.0f)) {
      rule.kind = RowRule::Kind::Scaled;
      rule.subtract = std::is_same_v<T, op::Subtract>;
      // The table is built once here and then shared read-only by all rows.
      rule.scaled = scaled_rule(scale, offset);
      rule.schedule = Schedule::Rows;
    }
  }
  auto px = operand_pixels((*r)->image);
  if (!px) return fail(px.error());
  return run_frame(image, **px, rule);
}

RowRule by_rule(ByteRule r, Schedule s = Schedule::Bands) {
  RowRule rr;
  rr.rule = r;
  rr.schedule = s;
  return rr;
}

// Differs from by_rule in its fixed Rows schedule and its error text; the bytes still come from
// combine_bytes.
RowRule blend_mode(ByteRule r) {
  RowRule rr;
  rr.rule = r;
  rr.schedule = Schedule::Rows;
  rr.buffer_error = "channel_op_binary_lut buffer error";
  return rr;
}

}  // namespace

EntryResult add(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::Add>(i, op, by_rule(ByteRule::Add, Schedule::Rows));
}
EntryResult subtract(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::Subtract>(i, op, by_rule(ByteRule::Subtract));
}
EntryResult multiply(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::Multiply>(i, op, by_rule(ByteRule::Multiply));
}
EntryResult screen(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::Screen>(i, op, by_rule(ByteRule::Screen));
}
EntryResult darker(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::Darker>(i, op, by_rule(ByteRule::Darker));
}
EntryResult lighter(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::Lighter>(i, op, by_rule(ByteRule::Lighter));
}
EntryResult difference(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::Difference>(i, op, by_rule(ByteRule::Difference));
}
// Sums wrap at 256 where add stops at 255: 200 + 100 gives 44 here and 255 there.
EntryResult add_modulo(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::AddModulo>(i, op, by_rule(ByteRule::AddModulo));
}
EntryResult subtract_modulo(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::SubtractModulo>(i, op, by_rule(ByteRule::SubtractModulo));
}
// Tests whole samples, not bits: 1 and 2 are both nonzero and give 255, although 1 & 2 is 0.
EntryResult logical_and(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::LogicalAnd>(i, op, by_rule(ByteRule::LogicalAnd, Schedule::Rows));
}
EntryResult logical_or(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::LogicalOr>(i, op, by_rule(ByteRule::LogicalOr));
}
EntryResult logical_xor(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::LogicalXor>(i, op, by_rule(ByteRule::LogicalXor));
}
EntryResult overlay(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::Overlay>(i, op, blend_mode(ByteRule::Overlay));
}
// Overlay with the two images' roles exchanged: for bytes 200 and 50, overlay gives 167 and this
// gives 78.
EntryResult hard_light(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::HardLight>(i, op, blend_mode(ByteRule::HardLight));
}
EntryResult soft_light(const DynamicImage& i, const PipelineOp& op, const ModeArg&) {
  return binary<op::SoftLight>(i, op, blend_mode(ByteRule::SoftLight));
}

}  // namespace quarne::compute::pool_cpu::ops::chops

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(chops,
    core_row(OpKind::Add, "add.wgsl", ops::chops::add),
    core_row(OpKind::Subtract, "subtract.wgsl", ops::chops::subtract),
    core_row(OpKind::Multiply, "multiply.wgsl", ops::chops::multiply),
    core_row(OpKind::Screen, "screen.wgsl", ops::chops::screen),
    core_row(OpKind::Darker, "darker.wgsl", ops::chops::darker),
    core_row(OpKind::Lighter, "lighter.wgsl", ops::chops::lighter),
    core_row(OpKind::Difference, "difference.wgsl", ops::chops::difference),
    core_row(OpKind::Overlay, "overlay.wgsl", ops::chops::overlay),
    core_row(OpKind::HardLight, "hard_light.wgsl", ops::chops::hard_light),
    core_row(OpKind::SoftLight, "soft_light.wgsl", ops::chops::soft_light),
    core_row(OpKind::AddModulo, "add_modulo.wgsl", ops::chops::add_modulo),
    core_row(OpKind::SubtractModulo, "subtract_modulo.wgsl", ops::chops::subtract_modulo),
    core_row(OpKind::LogicalAnd, "logical_and.wgsl", ops::chops::logical_and),
    core_row(OpKind::LogicalOr, "logical_or.wgsl", ops::chops::logical_or),
    core_row(OpKind::LogicalXor, "logical_xor.wgsl", ops::chops::logical_xor))
