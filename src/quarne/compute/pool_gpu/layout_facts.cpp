/*
 * Decides which compact shader layouts a batch may use for its image, instead of the standard
 * transport. gpu_layout_facts runs first and records each layout that the operations, pixel
 * variant, mode and byte length allow. gpu_packed_layout_refusal then takes those facts with the
 * same operations and image and applies the adapter's workgroup limit. It either returns a
 * refusal, which sends the batch to the CPU, or clears the facts whose shader cannot run, leaving
 * that work to the standard transport.
 */
#include "quarne/compute/pool_gpu/layout_facts.h"

#include <algorithm>

#include "common/format.h"
#include "common/log.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/native/output_plans.h"
#include "quarne/compute/pool_gpu/planners.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicVariant;

bool layout(const raster::DynamicImage& image, DynamicVariant v, ModeView mode, Mode name) {
  // An unset mode accepts the variant alone; a set mode must also match, because modes such as HSV
  // share the RGB byte layout.
  return image.variant() == v && (!mode || mode == name);
}
bool l_layout(const raster::DynamicImage& im, ModeView m) {
  return layout(im, DynamicVariant::ImageLuma8, m, Mode::L);
}
bool la_layout(const raster::DynamicImage& im, ModeView m) {
  return layout(im, DynamicVariant::ImageLumaA8, m, Mode::LA);
}
bool rgb_layout(const raster::DynamicImage& im, ModeView m) {
  return layout(im, DynamicVariant::ImageRgb8, m, Mode::RGB);
}

// The image holds exactly width × height × channels bytes, a product that
// fits 32 bits.
bool byte_length(const raster::DynamicImage& image, std::uint64_t channels) {
  const auto [w, h] = image.dimensions();
  // A zero side passes when the image holds no bytes, so callers that need pixels also test
  // non_empty.
  const std::uint64_t n = std::uint64_t{w} * h * channels;
  return n <= UINT32_MAX && image.as_bytes().size() == n;
}

bool non_empty(const raster::DynamicImage& image) {
  const auto [w, h] = image.dimensions();
  return w != 0 && h != 0;
}

template <class T>
const T* lone(std::span<const PipelineOp> ops) {
  // Null for a batch of several operations as well as for a different type, so one null test
  // covers both.
  return ops.size() == 1 ? ops[0].get_if<T>() : nullptr;
}

bool plain_convert_to_rgba(const PipelineOp& op) {
  const auto* c = op.get_if<op::Convert>();
  // A matrix or a dither setting disqualifies the conversion, even when its target is RGBA.
  return c != nullptr && c->target == Mode::RGBA && !c->matrix && !c->dither;
}

bool native_rgb_operation(const PipelineOp& op, bool eval_from_autocontrast) {
  if (op.is<op::Equalize>() || op.is<op::Transform>() || plain_convert_to_rgba(op)) return true;
  // The filters qualify at one size only: radius 1 for the box blur, and size 3 for median,
  // maximum and minimum.
  if (const auto* b = op.get_if<op::BoxBlur>()) return b->radius == 1;
  if (const auto* m = op.get_if<op::MedianFilter>()) return m->size == 3;
  if (const auto* m = op.get_if<op::MaxFilter>()) return m->size == 3;
  if (const auto* m = op.get_if<op::MinFilter>()) return m->size == 3;
  // An Eval qualifies only when the caller says it came from autocontrast; the table itself is not
  // inspected.
  return op.is<op::Eval>() && eval_from_autocontrast;
}

bool packed_luma_pad(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                     ModeView mode) {
  const auto* p = lone<op::Pad>(ops);
  if (p == nullptr || !l_layout(image, mode) || !byte_length(image, 1)) return false;
  const auto [w, h] = image.dimensions();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  const std::uint64_t target = std::uint64_t{p->width} * p->height;
  if (pixels == 0 || pixels > UINT32_MAX || target == 0 || target > UINT32_MAX) return false;
  const auto g = gpu_pad_geometry(ops[0], w, h);
  // Either the picture is placed without resizing, or its resized rows must fill whole 32-bit
  // words at one byte per pixel. A 100 × 50 image padded to 60 × 60 becomes 60 × 30 and qualifies;
  // padded to 50 × 50 it becomes 50 × 25 and does not, as 50 is no multiple of 4.
  return g && ((g->inner_width == w && g->inner_height == h) || g->inner_width % 4 == 0);
}

bool packed_la_pad(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                   ModeView mode) {
  if (lone<op::Pad>(ops) == nullptr || !la_layout(image, mode) || !byte_length(image, 2))
    return false;
  const auto [w, h] = image.dimensions();
  const auto g = gpu_pad_geometry(ops[0], w, h);
  // Stricter than the L case: the picture must keep its size, so this layout only moves pixels.
  // Zero sides need no test of their own because gpu_pad_geometry returns none for them.
  return g && g->inner_width == w && g->inner_height == h;
}

void refusal_record(std::string_view what) {
  ZLOG(Debug, "compute::gpu",
       common::format("[GPU] dispatch preflight routed {} to CPU: adapter workgroup limit", what));
}

}  // namespace

// True as soon as one fact differs from its default, so a fact's default must mean that the layout
// is not used.
bool GpuLayoutFacts::any() const { return *this != GpuLayoutFacts{}; }

GpuLayoutFacts gpu_layout_facts(std::span<const PipelineOp> ops,
                                std::span<const PipelineOp> caller_ops,
                                const raster::DynamicImage& image, ModeView mode,
                                bool eval_from_autocontrast) {
  GpuLayoutFacts f;
  const bool l = l_layout(image, mode);
  const bool one = ops.size() == 1;
  const DynamicVariant v = image.variant();

  if (one && l && non_empty(image) && byte_length(image, 1)) {
    const PipelineOp& op = ops[0];
    // Looks at the caller's list, not at ops: a single Eval in ops may stand for several caller
    // operations, and it counts here only if all of those were Evals or it came from autocontrast.
    const bool every_eval = std::ranges::all_of(
        caller_ops, [](const PipelineOp& o) { return o.is<op::Eval>(); });
    f.packed_luma_point =
        op.is<op::Equalize>() || (op.is<op::Eval>() && (every_eval || eval_from_autocontrast));
  }
  // The data may be shorter than the image but not longer, and absent data leaves the fact false.
  if (const auto* d = lone<op::PutData>(ops);
      d != nullptr && d->mode == Mode::L && l && non_empty(image) && d->data)
    f.packed_luma_put_data = d->data->size() <= image.as_bytes().size();
  f.packed_luma_order_filters = gpu_packed_luma_order_statistic_input(ops, image, mode);
  f.packed_filters = gpu_packed_native_byte_filter_input(ops, image, mode);
  f.packed_luma_pad = packed_luma_pad(ops, image, mode);
  f.packed_la_pad = packed_la_pad(ops, image, mode);
  // For L, every Transform is accepted at this stage, while LA already requires an affine nearest
  // map. gpu_packed_layout_refusal later drops those without an output plan.
  if (const auto* t = lone<op::Transform>(ops)) {
    f.packed_luma_transform = l && byte_length(image, 1);
    f.native_la_transform = t->method == TransformMethod::Affine &&
                            t->filter == ResampleFilter::Nearest && la_layout(image, mode) &&
                            byte_length(image, 2);
  }
  f.native_rgb_input = one && rgb_layout(image, mode) && non_empty(image) &&
                       byte_length(image, 3) &&
                       native_rgb_operation(ops[0], eval_from_autocontrast);
  // Tests the pixel variant alone, whatever the mode says, unlike the conversion below, which also
  // needs mode L or none.
  f.native_colorize = lone<op::Colorize>(ops) != nullptr && v == DynamicVariant::ImageLuma8;
  f.native_convert_l_to_rgba = one && plain_convert_to_rgba(ops[0]) && l && non_empty(image);
  // Cover is looked up in the caller's operations, so it is found even if ops no longer holds it
  // as a single operation. HSV counts as three channels because it is stored in the RGB variant.
  if (caller_ops.size() == 1 && caller_ops[0].is<op::Cover>()) {
    if (l && byte_length(image, 1)) f.native_cover_channels = 1;
    if (la_layout(image, mode) && byte_length(image, 2)) f.native_cover_channels = 2;
    if ((rgb_layout(image, mode) || layout(image, DynamicVariant::ImageRgb8, mode, Mode::HSV)) &&
        byte_length(image, 3))
      f.native_cover_channels = 3;
  }
  std::tie(f.native_extract_band, f.extract_band_channels) =
      gpu_native_extract_band_channels(ops, image, mode);
  f.native_grayscale_rgb = gpu_native_grayscale_rgb_input(ops, image, mode);
  f.sharpness_l_native_switch = gpu_native_sharpness_l_input(ops, image, mode);
  f.sharpness_la_native_switch = gpu_native_sharpness_la_input(ops, image, mode);
  f.sharpness_rgb_native_switch = gpu_native_sharpness_rgb_input(ops, image, mode);
  f.native_rgb_reduce = gpu_native_reduce_rgb_input(ops, image, mode);
  // The channel count is stored only on success; otherwise the field keeps its default.
  if (const auto [ok, channels] = gpu_native_expand_channels(ops, image, mode); ok)
    f.native_expand_channels = channels;
  f.output_only_constant = lone<op::Constant>(ops) != nullptr;
  f.native_luma16 = gpu_luma16_geometry_is_supported(ops, image, mode);
  // Nearest only copies samples, whereas the other filters compute new 16-bit values; one such
  // Resize in the batch sets the fact.
  f.native_luma16_values = f.native_luma16 && std::ranges::any_of(ops, [](const PipelineOp& op) {
    const auto* r = op.get_if<op::Resize>();
    return r != nullptr && r->filter != ResampleFilter::Nearest;
  });
  // This fact and the next do not depend on native_luma16; a batch can have either without it.
  f.native_luma16_convert = gpu_luma16_convert_is_supported(ops, v);
  f.native_luma16_paste = lone<op::Paste>(ops) != nullptr && v == DynamicVariant::ImageLuma16;
  return f;
}

std::optional<std::string> gpu_packed_layout_refusal(GpuLayoutFacts& facts,
                                                     std::span<const PipelineOp> ops,
                                                     const raster::DynamicImage& image,
                                                     ModeView mode, std::uint32_t limit) {
  const auto [w, h] = image.dimensions();
  // Worked out once, since the order filters, the L blur and the final fallback all depend on the
  // same one-byte-per-pixel grid.
  const bool luma_fits = static_cast<bool>(plan_packed_luma_dispatch(w, h, limit));
  // The refusals come before any fact is cleared, so a caller that gets a text back still holds
  // the facts as they were passed in.
  if (facts.packed_luma_pad && !gpu_packed_luma_pad_dispatch_supported(ops[0], w, h, limit)) {
    refusal_record("packed-L Pad");
    return "adapter workgroup limit";
  }
  if (facts.packed_la_pad && !gpu_packed_la_pad_dispatch_supported(ops[0], w, h, limit)) {
    refusal_record("packed-LA Pad");
    return "adapter workgroup limit";
  }
  if (facts.packed_luma_order_filters && !luma_fits) {
    refusal_record("packed L order statistic");
    return "adapter workgroup limit";
  }
  if (facts.packed_filters) {
    const bool la = mode == Mode::LA;
    const bool fits = la ? static_cast<bool>(plan_packed_la_dispatch(w, h, limit)) : luma_fits;
    if (!fits) {
      refusal_record("packed native blur");
      return "adapter workgroup limit";
    }
  }
  // A lone Transform keeps a packed layout only where its packed shader has
  // an output plan (an affine nearest map whose fixed-point steps fit the
  // grid); otherwise "transform.wgsl" runs it on the standard transport. The
  // packed output is smaller than the standard one, so only the grid limit
  // can refuse it here.
  if (lone<op::Transform>(ops) != nullptr) {
    const NativePlanLimits grid_only{limit, UINT64_MAX, UINT64_MAX, UINT64_MAX / 4};
    if (facts.packed_luma_transform && !plan_native_luma_transform_output(ops, grid_only))
      facts.packed_luma_transform = false;
    if (facts.native_la_transform &&
        plan_native_transform_output(ops, 2, grid_only).kind == NativeGridKind::None)
      facts.native_la_transform = false;
    // Other operations can set this fact too, but inside this branch the batch is a lone
    // Transform, so the three-channel transform plan is the right test.
    if (facts.native_rgb_input &&
        plan_native_transform_output(ops, 3, grid_only).kind == NativeGridKind::None)
      facts.native_rgb_input = false;
  }
  // The point table, Equalize and PutData layouts fall back to the standard
  // transport.
  if (!luma_fits) {
    facts.packed_luma_point = false;
    facts.packed_luma_put_data = false;
  }
  // None means no refusal, not that a compact layout remains: the caller must read the facts
  // again, as some may have just been cleared.
  return std::nullopt;
}

}  // namespace quarne::compute::pool_gpu
