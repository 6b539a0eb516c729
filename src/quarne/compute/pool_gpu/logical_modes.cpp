/*
 * Decides whether a batch may run under a mode; it only reads its arguments and touches no device.
 * The entry at the end lets the four ordinary modes through at once and turns down a "1" batch
 * whose resizes could read something other than 0 and 255. It then asks a rule for a lone
 * operation, rules that test every operation of the batch against a per-mode set of kinds, and
 * predicates that judge the batch as a whole. The first rule to accept ends the search, and a
 * batch that none accepts is refused. The sets are constexpr tables indexed by operation kind, so
 * calls share no mutable state.
 */
#include "quarne/compute/pool_gpu/logical_modes.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "quarne/compute/pool_gpu/gpu_modes.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicVariant;
using K = OpKind;
using KindSet = std::array<bool, OP_KIND_COUNT>;

bool nearest(ResampleFilter f) { return f == ResampleFilter::Nearest; }

// Compares the variant index with the enum values at both ends of the draw range. This holds only
// while the draw kinds stay contiguous in OpKind and the variant lists its alternatives in the
// same order; a kind inserted between the two ends would count as a draw.
bool is_draw(const PipelineOp& op) {
  const auto k = op.index();
  return k >= static_cast<std::size_t>(K::DrawLine) && k <= static_cast<std::size_t>(K::DrawPoint);
}

// The sets for "RGBX", "RGBa", "I" and "F" leave Paste out and add this test beside them, so under
// those rules a Paste with a mask is refused.
bool unmasked_paste(const PipelineOp& op) {
  const auto* p = op.get_if<op::Paste>();
  return p != nullptr && !p->mask;
}

// A Convert with no matrix and no dithering recorded.
bool plain_convert(const PipelineOp& op) {
  const auto* c = op.get_if<op::Convert>();
  return c != nullptr && !c->matrix && !c->dither;
}

// Gives nullopt for every kind but these five, including Scale, Reduce and Transform, which
// therefore can't pass nearest_op even if they sample by nearest neighbour.
std::optional<ResampleFilter> filter_of(const PipelineOp& op) {
  if (const auto* o = op.get_if<op::Resize>()) return o->filter;
  if (const auto* o = op.get_if<op::Contain>()) return o->filter;
  if (const auto* o = op.get_if<op::Cover>()) return o->filter;
  if (const auto* o = op.get_if<op::Pad>()) return o->filter;
  if (const auto* o = op.get_if<op::Fit>()) return o->filter;
  return std::nullopt;
}

bool nearest_op(const PipelineOp& op) {
  const auto f = filter_of(op);
  return f && nearest(*f);
}

// Compared directly with a Mode by the caller: an empty optional equals no mode, so an operation
// that isn't a put-alpha simply fails the comparison.
std::optional<Mode> put_alpha_layout(const PipelineOp& op) {
  if (const auto* p = op.get_if<op::PutAlpha>()) return p->mode;
  if (const auto* p = op.get_if<op::PutAlphaData>()) return p->mode;
  return std::nullopt;
}

// ---- single-operation rules ---------------------------------------------------------

bool single_rule(const PipelineOp& op, std::span<const PipelineOp> ops,
                 const raster::DynamicImage& image, Mode mode) {
  const DynamicVariant v = image.variant();
  const ModeView mv = mode;
  // The set for "1" has no Flip and the set for "HSV" has no Transpose, so among the operation
  // rules these two pass only as the lone operation of a batch, and only on the storage named
  // here.
  if (mode == Mode::One && op.is<op::Flip>() && v == DynamicVariant::ImageLuma8) return true;
  if (mode == Mode::HSV && op.is<op::Transpose>() && v == DynamicVariant::ImageRgb8) return true;
  if (mode == Mode::YCbCr && op.is<op::Grayscale>() &&
      gpu_native_grayscale_rgb_input(ops, image, mv))
    return true;
  // For "1", "La" and "RGBX" this is the only operation rule that takes Multiply, because their
  // sets leave it out. The other modes listed also hold Multiply in their sets, where it may stand
  // in a longer batch.
  if (mode_in(mode, {Mode::One, Mode::P, Mode::La, Mode::PA, Mode::HSV, Mode::RGBa, Mode::RGBX,
                     Mode::CMYK, Mode::YCbCr}) &&
      op.is<op::Multiply>() && gpu_native_multiply_channels(v, mv))
    return true;
  // Merge is in none of the kind sets, so a palette image's merge to RGB has to be the whole
  // batch.
  if (const auto* m = op.get_if<op::Merge>();
      mode == Mode::P && m != nullptr && m->mode == Mode::RGB &&
      gpu_palette_first_rgb_merge_is_supported(op, mv))
    return true;
  if (mode == Mode::HSV && op.is<op::Expand>() && gpu_native_expand_channels(ops, image, mv).first)
    return true;
  // Neither put-alpha nor Convert is in CMYK_KINDS, so both are taken only alone. The Convert must
  // go to RGB from four-byte storage and carry no matrix or dithering.
  if (mode == Mode::CMYK) {
    if (put_alpha_layout(op) == Mode::CMYK) return true;
    const auto* c = op.get_if<op::Convert>();
    if (c != nullptr && c->target == Mode::RGB && plain_convert(op) &&
        v == DynamicVariant::ImageRgba8)
      return true;
  }
  // NUMERIC_KINDS leaves Fit out because it doesn't look at filters; a float Fit comes in here,
  // alone and with the nearest filter.
  if (const auto* f = op.get_if<op::Fit>(); mode == Mode::F && f != nullptr && nearest(f->filter))
    return true;
  return false;
}

// ---- every-operation rules --------------------------------------------------------------

constexpr KindSet PALETTE_KINDS = op_kind_set(
    {K::Resize, K::Crop, K::Transpose, K::Reduce, K::RemapPalette, K::Filter3x3, K::Filter5x5,
     K::Equalize, K::EqualizeMasked, K::Flip, K::Mirror, K::Contain, K::Cover, K::Pad, K::Scale,
     K::Expand, K::CropBorder, K::Add, K::Subtract, K::Multiply, K::Screen, K::Darker, K::Lighter,
     K::Difference, K::Overlay, K::HardLight, K::SoftLight, K::AddModulo, K::SubtractModulo,
     K::Offset, K::Duplicate, K::InvertChops, K::EffectSpread, K::Paste, K::CompositeModule,
     K::Eval, K::Transform, K::PutPixel, K::PutData, K::PutAlpha, K::PutAlphaData,
     K::ExtractBand});
constexpr KindSet BILEVEL_KINDS = op_kind_set(
    {K::Transpose, K::Filter3x3, K::Filter5x5, K::LogicalAnd, K::LogicalOr, K::LogicalXor,
     K::Offset, K::Duplicate, K::EffectSpread, K::Paste, K::CompositeModule, K::Eval, K::Transform,
     K::PutPixel, K::PutData});
// Kept apart from BILEVEL_KINDS because these four also need a nearest filter.
// bilevel_resizes_read_binary uses the same set to find the steps that read pixels as a resize.
constexpr KindSet BILEVEL_NEAREST_KINDS = op_kind_set({K::Resize, K::Contain, K::Cover, K::Pad});
constexpr KindSet RGBX_KINDS =
    op_kind_set({K::Resize, K::Transpose, K::Contain, K::Cover, K::Pad, K::Scale, K::Sharpness,
                 K::EffectSpread, K::Transform, K::PutPixel, K::Reduce, K::Fit});
constexpr KindSet PREMULTIPLIED_KINDS = op_kind_set(
    {K::Resize, K::Contain, K::Cover, K::Fit, K::Pad, K::Scale, K::Add, K::Subtract, K::Multiply,
     K::Screen, K::Darker, K::Lighter, K::Difference, K::Overlay, K::HardLight, K::SoftLight,
     K::AddModulo, K::SubtractModulo, K::InvertChops, K::EffectSpread, K::Transform,
     K::PutPixel, K::Reduce});
// "La" samples are already premultiplied: its resizes filter them as they
// are, as the byte road does when told not to premultiply.
constexpr KindSet PREMULTIPLIED_LA_KINDS =
    op_kind_set({K::Resize, K::Contain, K::Cover, K::Fit, K::Pad, K::Scale, K::Reduce});
constexpr KindSet HSV_YCBCR_KINDS = op_kind_set(
    {K::Resize, K::Crop, K::Reduce, K::Filter3x3, K::Filter5x5, K::Contain, K::Cover, K::Pad,
     K::Scale, K::Add, K::Subtract, K::Multiply, K::Screen, K::Darker, K::Lighter, K::Difference,
     K::Overlay, K::HardLight, K::SoftLight, K::AddModulo, K::SubtractModulo, K::Brightness,
     K::EffectSpread, K::Paste, K::Eval, K::Transform, K::PutPixel, K::PutData});
// ExtractBand is missing from both HSV_YCBCR_KINDS and CMYK_KINDS, so in those modes it passes
// only in a batch made wholly of these three kinds. Spreading and then extracting a band is
// admitted; cropping and then extracting is not.
constexpr KindSet SPREAD_KINDS = op_kind_set({K::EffectSpread, K::PutPixel, K::ExtractBand});
constexpr KindSet CMYK_KINDS = op_kind_set(
    {K::Resize, K::Crop, K::Transpose, K::Reduce, K::Filter3x3, K::Filter5x5, K::Flip, K::Mirror,
     K::Grayscale, K::Contain, K::Cover, K::Fit, K::Pad, K::Scale, K::Expand, K::CropBorder, K::Add,
     K::Subtract, K::Multiply, K::Screen, K::Darker, K::Lighter, K::Difference, K::Overlay,
     K::HardLight, K::SoftLight, K::AddModulo, K::SubtractModulo, K::LogicalAnd, K::LogicalOr,
     K::LogicalXor, K::Offset, K::Duplicate, K::InvertChops, K::Brightness, K::Contrast,
     K::ColorSaturation, K::Sharpness, K::EffectSpread, K::Paste, K::BlendModule,
     K::CompositeModule, K::Eval, K::Transform, K::PutPixel, K::PutData});
// Pad is left out here. An "I" image gets its nearest Pad from a later rule, and an "F" image
// needs a fact proved by the caller.
constexpr KindSet NUMERIC_KINDS = op_kind_set(
    {K::Resize, K::Crop, K::Transpose, K::Flip, K::Mirror, K::Contain, K::Cover, K::Scale,
     K::CropBorder, K::Offset, K::Duplicate, K::EffectSpread, K::Transform, K::PutData});

// The table is read by variant index, so it's right only while the variant's order matches OpKind,
// as is_draw also assumes.
bool in_set(const KindSet& set, const PipelineOp& op) { return set[op.index()]; }

// True for an empty span, as all_of is. A rule that must not accept an empty batch has to test for
// it separately.
template <class Pred>
bool every(std::span<const PipelineOp> ops, Pred pred) {
  return std::ranges::all_of(ops, pred);
}

// Each rule has to accept the whole batch by itself; the operations can't be shared out between
// two rules. A "CMYK" batch of a Color3DLut and a Resize is refused although each passes alone,
// because the LUT rule takes nothing else and CMYK_KINDS has no Color3DLut.
bool every_rule(std::span<const PipelineOp> ops, Mode mode) {
  if (mode == Mode::LAB && every(ops, [](const PipelineOp& op) {
        const auto* p = op.get_if<op::PutPixel>();
        return p != nullptr && p->kind == 0;
      }))
    return true;
  // Here the filter test is the reverse of the usual one: a nearest Transform of "La" is refused
  // and a filtered one admitted. PREMULTIPLIED_LA_KINDS has no Transform, so mixing one with a
  // Resize is refused too.
  if (mode == Mode::La && every(ops, [](const PipelineOp& op) {
        const auto* t = op.get_if<op::Transform>();
        return t != nullptr && !nearest(t->filter);
      }))
    return true;
  // The kind sets hold no draw kinds, so draws are admitted only among themselves. The emptiness
  // tests matter because every() is true for an empty batch.
  if ((mode_in(mode, {Mode::One, Mode::I, Mode::P, Mode::PA, Mode::HSV, Mode::YCbCr, Mode::RGBX,
                      Mode::RGBa, Mode::CMYK}) ||
       (mode == Mode::F && !ops.empty())) &&
      !ops.empty() && every(ops, is_draw))
    return true;
  // Fit is answered before the table is consulted, since PALETTE_KINDS lacks it and would refuse
  // even a nearest one. The other resizing kinds pass through the table whatever their filter.
  if (mode_in(mode, {Mode::P, Mode::PA}) && every(ops, [](const PipelineOp& op) {
        if (const auto* f = op.get_if<op::Fit>()) return nearest(f->filter);
        return in_set(PALETTE_KINDS, op);
      }))
    return true;
  // A Transpose followed by a nearest Resize passes; with a bilinear Resize the whole batch is
  // refused.
  if (mode == Mode::One && every(ops, [](const PipelineOp& op) {
        return in_set(BILEVEL_KINDS, op) || (in_set(BILEVEL_NEAREST_KINDS, op) && nearest_op(op));
      }))
    return true;
  // A Convert is decided on its own terms and never reaches the set: it must be plain, and its
  // target must have a shader word.
  if (mode == Mode::RGBX && every(ops, [](const PipelineOp& op) {
        if (const auto* c = op.get_if<op::Convert>())
          return plain_convert(op) && gpu_convert_target_word(c->target).has_value();
        return in_set(RGBX_KINDS, op) || unmasked_paste(op);
      }))
    return true;
  if (mode == Mode::La && every(ops, [](const PipelineOp& op) {
        return in_set(PREMULTIPLIED_LA_KINDS, op);
      }))
    return true;
  if (mode == Mode::RGBa && every(ops, [](const PipelineOp& op) {
        return in_set(PREMULTIPLIED_KINDS, op) || unmasked_paste(op);
      }))
    return true;
  if (mode_in(mode, {Mode::HSV, Mode::YCbCr}) &&
      every(ops, [](const PipelineOp& op) { return in_set(HSV_YCBCR_KINDS, op); }))
    return true;
  if (mode_in(mode, {Mode::HSV, Mode::CMYK, Mode::YCbCr}) &&
      every(ops, [](const PipelineOp& op) { return in_set(SPREAD_KINDS, op); }))
    return true;
  if (mode == Mode::CMYK &&
      every(ops, [](const PipelineOp& op) { return op.is<op::Color3DLut>(); }))
    return true;
  if (mode == Mode::CMYK && every(ops, [](const PipelineOp& op) { return in_set(CMYK_KINDS, op); }))
    return true;
  if (mode_in(mode, {Mode::I, Mode::F}) && every(ops, [](const PipelineOp& op) {
        return in_set(NUMERIC_KINDS, op) || unmasked_paste(op);
      }))
    return true;
  // Resize is already in NUMERIC_KINDS, so what this adds for "I" is a nearest Pad, alone or among
  // nearest Resizes. A nearest Pad followed by a Crop fits neither this rule nor the one above.
  if (mode == Mode::I && every(ops, [](const PipelineOp& op) {
        return (op.is<op::Resize>() || op.is<op::Pad>()) && nearest_op(op);
      }))
    return true;
  return false;
}

// ---- whole-batch predicates ------------------------------------------------------------

bool batch_rule(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                Mode mode, const LogicalModeFacts& facts) {
  if (mode == Mode::I && (gpu_int_filter_is_supported(ops, image) ||
                          gpu_int_filter_resize_chain_is_supported(ops, image)))
    return true;
  if (mode == Mode::F) {
    // float_pad is taken at its word, without looking at the operations again, so the caller must
    // have proved it for this very batch.
    if (gpu_float_filter_is_supported(ops, image) || facts.float_pad) return true;
    // uniform_float describes the image and not the batch, so the shape of the batch, a single
    // Pad, is checked here.
    if (ops.size() == 1 && ops[0].is<op::Pad>() && facts.uniform_float) return true;
  }
  if (mode_i16(mode))
    return gpu_logical_mode_is_supported(ops, image, mode);
  return false;
}

// The host thresholds every resize of "1" at 128; the shaders copy or
// average the bytes as they stand. They agree when every resize reads only
// 0 and 255: a source of those alone, before which the batch only moved
// pixels, resized them or padded them with 0 or 255.
bool bilevel_resizes_read_binary(std::span<const PipelineOp> ops,
                                 const raster::DynamicImage& image) {
  // Follows the batch step by step. A Pad with fill 7 as the last step passes, as no resize reads
  // its border; the same Pad followed by a Resize fails, because kept_binary is false when the
  // Resize is reached.
  bool kept_binary = true;  // no earlier step can have made another value
  bool source_checked = false;
  for (const PipelineOp& op : ops) {
    if (in_set(BILEVEL_NEAREST_KINDS, op)) {
      if (!kept_binary) return false;
      // The source bytes are scanned at most once, and only when a resize turns up, so a batch
      // without one costs no pass over the image. Checking the source is enough here because
      // kept_binary says that the steps before brought in no other value.
      if (!source_checked) {
        const auto bytes = image.as_bytes();
        if (!std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0 || b == 255; }))
          return false;
        source_checked = true;
      }
      // Only the low byte of the fill counts, so 0x1FF is read as 255. Plain assignment is enough
      // since kept_binary is known to be true at this point; a Pad without a fill leaves it so.
      if (const auto* p = op.get_if<op::Pad>(); p != nullptr && p->fill) {
        const std::uint8_t fill = *p->fill & 0xFF;
        kept_binary = fill == 0 || fill == 255;
      }
      continue;
    }
    // Once cleared, the flag stays cleared: any kind not listed, a filter or an Eval for example,
    // makes a later resize fail. The same operation after the last resize does no harm.
    kept_binary = kept_binary && (op.is<op::Transpose>() || op.is<op::Offset>() ||
                                  op.is<op::Duplicate>() || op.is<op::EffectSpread>());
  }
  return true;
}

}  // namespace

bool gpu_logical_mode_admits(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                             Mode mode, const LogicalModeFacts& facts) {
  if (mode_in(mode, {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA})) return true;
  // Has to come before the rules below, which admit the resizes of "1" by kind and filter and
  // don't look at the pixels.
  if (mode == Mode::One && !bilevel_resizes_read_binary(ops, image)) return false;
  if (ops.size() == 1 && single_rule(ops[0], ops, image, mode)) return true;
  return every_rule(ops, mode) || batch_rule(ops, image, mode, facts);
}

}  // namespace quarne::compute::pool_gpu
