/*
 * Turns an image's pending operations into a plan: a stage layout per operation, the sizes and
 * modes between them, and the bytes to reserve before anything runs. The planner walks the
 * operations in order, carrying the current mode and size from one to the next, and refuses the
 * whole graph at the first step it cannot prove. Classification picks the layout and, for
 * two-image operations, calls the planner again for the second image. Those nested plans share one
 * GraphBounds with the outer plan, so work and operation limits hold for the graph as a whole.
 */
#include "quarne/compute/pool_gpu/stream/planner.h"

#include <algorithm>
#include <span>

#include "common/checked.h"
#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/routing_checks.h"
#include "quarne/compute/pool_gpu/work_items.h"
#include "quarne/compute/registry.h"
#include "quarne/image/prediction.h"

namespace quarne::compute::pool_gpu::stream {

namespace {

using K = OpKind;

ZudError refuse(std::string text) { return ZudError::value(std::move(text)); }

ZudError no_layout(const PipelineOp& op, Mode mode) {
  return refuse(common::format("operation {} has no composed native {} layout", variant_key(op),
                               mode_text(mode)));
}


// Passes an operation only if it is proven safe and the registry supports it. An unsafe kind that
// is not decided per batch is refused without asking the registry; for the rest, an error from the
// registry is returned as it is.
Result<void> check_exact(const PipelineOp& op) {
  const bool safe = gpu_operation_is_safe(op);
  auto no_descriptor = [&] {
    return refuse(common::format("operation {} has no bounded exact GPU descriptor", variant_key(op)));
  };
  // Kinds decided per batch go to the registry even when their parameters
  // are not proven safe (they are refused afterwards all the same).
  if (!safe && !gpu_op(op).has(GPU_DECIDED_PER_BATCH)) return fail(no_descriptor());
  auto supported = registry::gpu_supports(op);
  if (!supported) return fail(supported.error());
  if (!*supported || !safe) return fail(no_descriptor());
  return {};
}

constexpr auto BYTE_COMPOSITIONS =
    op_kind_set({K::Multiply, K::Screen, K::Darker, K::Lighter, K::Difference, K::Overlay,
                 K::HardLight, K::SoftLight, K::AddModulo, K::SubtractModulo, K::BlendModule});

constexpr auto GENERAL_ON_RGBA =
    op_kind_set({K::Filter3x3, K::Filter5x5, K::GaussianBlur, K::BoxBlur, K::BoxBlurSeparable,
                 K::MedianFilter, K::MaxFilter, K::MinFilter, K::RankFilter, K::Grayscale,
                 K::Constant, K::Brightness, K::ColorSaturation, K::ExtractBand});

// What an operation matching none of its rows becomes: the general road on
// "RGBA" for the operations that road runs exactly there, else a refusal.
Result<Classified> fallback(const PipelineOp& op, Mode mode) {
  // The general road needs RGBA here, so the same operation on another mode is refused. An Eval
  // must bring 1024 entries, 256 for each of the four channels, and a PutPixel must have kind 0.
  if (mode == Mode::RGBA) {
    bool general = GENERAL_ON_RGBA[op.index()];
    if (const auto* e = op.get_if<op::Eval>()) general = e->table && e->table->size() == 1024;
    if (const auto* p = op.get_if<op::PutPixel>()) general = p->kind == 0;
    if (general) return Classified{};
  }
  return fail(no_layout(op, mode));
}

// The layout the operation's row names, before the check that the layout
// runs on the mode's bytes.
Result<Classified> classify_row(const PipelineOp& op, Mode mode, std::uint32_t width,
                                std::uint32_t height, const DeviceLimits& limits,
                                std::size_t depth, GraphBounds& bounds) {
  // A mode without a native layout counts as 0 channels, so no band index passes the ExtractBand
  // test below.
  const std::uint8_t channels = native_channels(mode).value_or(0);
  const Mode typed = mode;
  using L = StageLayout;
  const auto only = [&](L layout, bool admitted) -> Result<Classified> {
    if (!admitted) return fail(no_layout(op, mode));
    return Classified{layout, nullptr};
  };
  // A byte stage whose shader keeps the alpha the CPU sets to 255: L and RGB.
  if (const GpuOp& row = gpu_op(op); row.byte_stage != nullptr && row.has(GPU_NOT_ON_ALPHA)) {
    const auto* p = op.get_if<op::Posterize>();
    // Posterize with bits outside 1 to 8 is refused on RGBA too, since the fallback does not list
    // it.
    if (p != nullptr && (p->bits < 1 || p->bits > 8)) return fallback(op, mode);
    return only(L::ByteStage, mode_in(typed, {Mode::L, Mode::RGB}));
  }
  switch (op.kind()) {
    case K::Crop:
    case K::Transpose:
    case K::Flip:
    case K::Mirror:
    case K::Expand:
    case K::CropBorder:
      return Classified{L::Relocation, nullptr};
    case K::Invert:
    case K::Duplicate:
    case K::InvertChops:
      return Classified{L::ByteStage, nullptr};
    case K::Paste: {
      const auto& p = *op.get_if<op::Paste>();
      // A paste with a mask or without a source image gets no plan of its own, and the fallback
      // refuses it.
      if (p.mask || !p.source) return fallback(op, mode);
      // The source is planned one level deeper against the same bounds, so its work counts towards
      // the limits of the outer graph.
      auto aux = plan_graph_inner(*p.source, limits, depth + 1, bounds);
      if (!aux) return fail(aux.error());
      // The source must match the mode and the pasted region exactly; nothing is converted or
      // cropped to fit. The sign tests come before the casts, since -1 would become 4294967295.
      if (aux->output_mode != mode || p.width < 0 || p.height < 0 ||
          static_cast<std::uint32_t>(p.width) != aux->output_width ||
          static_cast<std::uint32_t>(p.height) != aux->output_height)
        return fail(refuse("GPU paste requires matching native modes and source region"));
      return Classified{L::General, std::make_shared<const Plan>(std::move(*aux))};
    }
    case K::MedianFilter:
    case K::MaxFilter:
    case K::MinFilter: {
      std::uint32_t size = 0;
      if (const auto* m = op.get_if<op::MedianFilter>()) size = m->size;
      if (const auto* m = op.get_if<op::MaxFilter>()) size = m->size;
      if (const auto* m = op.get_if<op::MinFilter>()) size = m->size;
      // Sizes other than 3 are left to the fallback, which admits them on RGBA and refuses them on
      // other modes.
      if (size != 3) return fallback(op, mode);
      if (typed == Mode::L) return Classified{L::LOrderFilter, nullptr};
      if (typed == Mode::LA) return Classified{L::GreyPacked, nullptr};
      if (typed == Mode::RGB) return Classified{L::RgbNative, nullptr};
      if (typed == Mode::RGBA) return Classified{};
      return fail(refuse("order filter layout unsupported"));
    }
    case K::RankFilter: {
      const auto& r = *op.get_if<op::RankFilter>();
      // On L, a size of 3 is taken here only with rank 1: rank 4 falls through and is refused,
      // while LA takes ranks 0 to 8.
      if (r.size == 3 && r.rank == 1 && typed == Mode::L)
        return Classified{L::LOrderFilter, nullptr};
      if (r.size == 3 && r.rank < 9 && typed == Mode::LA) return Classified{L::GreyPacked, nullptr};
      if (r.size == 9 && r.rank < 81 && typed == Mode::L)
        return Classified{L::LOrderFilter, nullptr};
      return fallback(op, mode);
    }
    case K::GaussianBlur:
      if (mode_in(typed, {Mode::L, Mode::LA})) return Classified{L::GreyPacked, nullptr};
      if (typed == Mode::RGB) return Classified{L::RgbBlur, nullptr};
      return only(L::General, typed == Mode::RGBA);
    case K::BoxBlur: {
      if (typed == Mode::RGB) return Classified{L::RgbBlur, nullptr};
      // Grey modes have a box blur row for radius 1 alone; a larger radius on L or LA ends in a
      // refusal.
      if (op.get_if<op::BoxBlur>()->radius == 1 && mode_in(typed, {Mode::L, Mode::LA}))
        return Classified{L::GreyPacked, nullptr};
      return fallback(op, mode);
    }
    case K::BoxBlurSeparable:
      if (typed == Mode::RGB) return Classified{L::RgbBlur, nullptr};
      return only(L::General, typed == Mode::RGBA);
    case K::Convert: {
      const auto& c = *op.get_if<op::Convert>();
      // The conversions admitted are L or RGB to RGBA without dither or matrix. The fallback does
      // not list Convert, so the others are refused.
      if (c.target != Mode::RGBA || c.dither || c.matrix) return fallback(op, mode);
      if (typed == Mode::L) return Classified{L::LToRgba, nullptr};
      return only(L::RgbNative, typed == Mode::RGB);
    }
    case K::Grayscale:
      if (mode_in(typed, {Mode::L, Mode::LA})) return Classified{L::LumaBand, nullptr};
      if (typed == Mode::RGB) return Classified{L::RgbGrayscale, nullptr};
      return Classified{};  // "RGBA", "CMYK", "RGBX"
    case K::Eval: {
      const auto& table = op.get_if<op::Eval>()->table;
      // A missing table counts as 0 entries and matches no row. The size has to fit the mode: 256
      // for L, 768 (3 × 256) for RGB, and 1024 for RGBA in the fallback.
      const std::size_t n = table ? table->size() : 0;
      if (n == 256 && typed == Mode::L) return Classified{L::LLookup, nullptr};
      if (n == 768 && typed == Mode::RGB) return Classified{L::RgbNative, nullptr};
      return fallback(op, mode);
    }
    case K::ExtractBand:
      if (op.get_if<op::ExtractBand>()->band < channels) return Classified{L::LumaBand, nullptr};
      return fallback(op, mode);
    case K::Resize: {
      const auto& r = *op.get_if<op::Resize>();
      // The target's width and height together may reach 2048: 1024 × 1024 passes, 1200 × 900
      // gives 2100 and is refused. The sum is widened to 64 bits so that it cannot wrap.
      const bool admitted = r.filter == ResampleFilter::Nearest && typed == Mode::RGBA &&
                            std::uint64_t{r.width} + r.height <= 2048;
      return only(L::General, admitted);
    }
    case K::ResizeBox:
      return fail(no_layout(op, mode));
    case K::Constant:
      return Classified{L::OutputOnly, nullptr};
    default:
      break;
  }
  if (BYTE_COMPOSITIONS[op.index()]) {
    const SharedImage* second = nullptr;
    op.visit([&](const auto& rec) {
      // Picks up the second image from whichever record type has an image field; a record without
      // one leaves the pointer null and goes to the fallback.
      if constexpr (requires { rec.image; }) second = &rec.image;
    });
    if (!second || !*second) return fallback(op, mode);
    auto aux = plan_graph_inner(**second, limits, depth + 1, bounds);
    if (!aux) return fail(aux.error());
    // Both images must agree in mode and size, so the stage can pair their bytes one to one.
    if (aux->output_mode != mode || aux->output_width != width || aux->output_height != height)
      return fail(refuse("GPU byte composition requires identical native modes and dimensions"));
    return Classified{L::ByteStage, std::make_shared<const Plan>(std::move(*aux))};
  }
  return fallback(op, mode);
}

}  // namespace

// The general road handles four-channel pixels; the other layouts put no condition on the channel
// count here.
bool layout_fits_channels(StageLayout layout, std::uint8_t channels) {
  return layout != StageLayout::General || channels == 4;
}

Result<Classified> classify_operation(const PipelineOp& op, Mode mode,
                                      std::uint32_t width, std::uint32_t height,
                                      const DeviceLimits& limits, std::size_t depth,
                                      GraphBounds& bounds) {
  auto classified = classify_row(op, mode, width, height, limits, depth, bounds);
  if (!classified) return classified;
  // A paste with its source plan runs its own stage on the stored bytes.
  const std::uint8_t channels = native_channels(mode).value_or(0);
  // A paste on L is General with one channel and would fail this check; its second plan exempts
  // it.
  if (!classified->aux && !layout_fits_channels(classified->layout, channels))
    return fail(no_layout(op, mode));
  return classified;
}

namespace {

Result<std::uint64_t> checked_pixels(std::uint32_t w, std::uint32_t h) {
  // One channel is passed because only the pixel count is wanted; dimensions that CheckedDims
  // rejects come back as its error.
  auto dims = CheckedDims::create(w, h, 1);
  if (!dims) return fail(dims.error());
  return dims->pixel_count;
}

}  // namespace

// Counts one operation and its work. Both limits are tested before either total is written, so a
// refused operation leaves the bounds as they were.
Result<void> GraphBounds::add(std::uint64_t work) {
  auto sum = common::checked_add(work_items, work);
  if (!sum) return fail(refuse("GPU work arithmetic overflow"));
  if (*sum > STREAM_MAX_WORK_ITEMS || operations >= STREAM_MAX_OPERATIONS)
    return fail(refuse("GPU graph exceeds cumulative submission work/operation bounds"));
  work_items = *sum;
  operations += 1;
  return {};
}

std::optional<std::uint8_t> native_channels(Mode mode) {
  if (!mode_in(mode, {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA, Mode::CMYK, Mode::RGBX}))
    return std::nullopt;
  return mode_bands(mode);
}

Result<Plan> plan_graph_inner(const Image& image, const DeviceLimits& limits, std::size_t depth,
                              GraphBounds& bounds) {
  // This depth counts second images nested in second images; the levels of a lazy chain have their
  // own limit in gpu_pending_graph.
  if (depth > STREAM_MAX_AUX_DEPTH) return fail(refuse("GPU auxiliary graph exceeds 64 levels"));
  // The plan keeps its own handle on the image, so the source it names
  // stays alive with the plan whatever becomes of the caller's image.
  auto held = std::make_shared<const Image>(image);
  // The graph's base_image points into the image it was read from, so the walk must start from the
  // held copy and not from the caller's image.
  auto graph = gpu_pending_graph(*held);
  if (!graph) return fail(graph.error());
  // The bounds may already hold work from outer graphs; this snapshot lets the plan report its own
  // share at the end.
  const GraphBounds before = bounds;

  Plan plan;
  plan.image = std::move(held);
  plan.source_mode = graph->mode;
  plan.source_width = graph->size.first;
  plan.source_height = graph->size.second;
  const auto source_channels = native_channels(plan.source_mode);
  if (!source_channels)
    return fail(
        refuse(common::format("no native GPU graph layout for {}", mode_text(plan.source_mode))));
  auto source_dims = CheckedDims::create(plan.source_width, plan.source_height, *source_channels);
  if (!source_dims) return fail(source_dims.error());
  const std::uint64_t source_bytes = source_dims->byte_len;

  std::vector<PipelineOp> pending = graph->pending;
  // An image with nothing pending still gets one copying stage, so a finished plan has at least
  // one operation.
  if (pending.empty()) pending.emplace_back(op::Duplicate{});
  plan.source = std::move(*graph);
  // The operations were copied out above and go into plan.ops one by one, so the source keeps
  // none.
  plan.source.pending.clear();

  Mode mode = plan.source_mode;
  std::uint32_t width = plan.source_width;
  std::uint32_t height = plan.source_height;
  // Starting at 1 keeps the buffer sizes derived from it above zero.
  std::uint64_t largest = 1;
  for (const PipelineOp& op : pending) {
    if (auto exact = check_exact(op); !exact) return fail(exact.error());
    if (const auto* r = op.get_if<op::RankFilter>()) {
      // Ranks count from 0, so a 3 × 3 kernel allows 0 to 8. The product is taken in 64 bits and
      // capped: a size of 70,000 would overflow 32 bits.
      const std::uint64_t area = std::min<std::uint64_t>(std::uint64_t{r->size} * r->size, UINT32_MAX);
      if (r->rank >= area) return fail(refuse("GPU rank lies outside its kernel"));
    }
    if (const auto* p = op.get_if<op::PutPixel>()) {
      // The point is tested against the size at this step, which an earlier crop or resize may
      // have changed.
      if (p->x < 0 || p->y < 0 || static_cast<std::uint32_t>(p->x) >= width ||
          static_cast<std::uint32_t>(p->y) >= height)
        return fail(refuse("GPU pixel coordinate lies outside the current image"));
    }
    const auto channels = native_channels(mode);
    if (!channels) return fail(refuse("unproven mode transition"));
    // For a two-image operation this call plans the second image too, so its work is in the bounds
    // before this operation's own is added below.
    auto classified = classify_operation(op, mode, width, height, limits, depth, bounds);
    if (!classified) return fail(classified.error());

    const auto dims = op_output_dims(op, width, height);
    if (!dims) return fail(refuse("GPU graph has an unresolved output shape"));
    const auto [out_w, out_h] = *dims;
    auto in_pixels = checked_pixels(width, height);
    if (!in_pixels) return fail(in_pixels.error());
    auto out_pixels = checked_pixels(out_w, out_h);
    if (!out_pixels) return fail(out_pixels.error());
    std::uint64_t op_pixels = std::max(*in_pixels, *out_pixels);
    // A resize also counts an intermediate image of the new width and the old height. From 100 ×
    // 1000 to 1000 × 100, input and output have 100,000 pixels, but the intermediate has 1,000,000
    // and sets the buffer size.
    if (op.is<op::Resize>()) {
      auto mid = checked_pixels(out_w, height);
      if (!mid) return fail(mid.error());
      op_pixels = std::max(op_pixels, *mid);
    }
    if (op_pixels > STREAM_MAX_GRAPH_PIXELS)
      return fail(refuse("GPU graph dimensions exceed native bounds"));
    largest = std::max(largest, op_pixels);
    // The check takes one operation at a time because the width, height and mode are those of this
    // step.
    if (gpu_dispatch_dimensions_require_cpu(std::span<const PipelineOp>(&op, 1), width, height,
                                            limits.max_compute_workgroups_per_dimension, mode,
                                            false))
      return fail(refuse("GPU dispatch dimensions exceed device limits"));
    auto work = gpu_shader_work_items(op, width, height, out_w, out_h, mode);
    if (!work) return fail(refuse("GPU work arithmetic overflow"));
    if (auto added = bounds.add(*work); !added) return fail(added.error());

    Mode next_mode = mode;
    // With a second plan the mode stays as it is, because classification accepted only a second
    // image of the same mode.
    if (!classified->aux) {
      auto known = known_op_mode(op, mode);
      if (!known)
        return fail(refuse("GPU mode transition cannot be determined without host execution"));
      next_mode = *known;
    }
    // The entry records the mode and size going into the operation; the running values move on to
    // its output only afterwards.
    plan.ops.push_back(PlannedOp{mode, op, std::move(classified->aux), width, height,
                                 classified->layout});
    mode = next_mode;
    width = out_w;
    height = out_h;
  }

  // Working storage takes 4 bytes per pixel whatever the mode, sized for the largest step:
  // 1,000,000 pixels need a 4,000,000-byte binding.
  const std::uint64_t storage = 4 * largest;
  if (storage > limits.max_storage_buffer_binding_size || storage > limits.max_buffer_size)
    return fail(refuse("GPU graph storage exceeds device binding limit"));
  const auto out_channels = native_channels(mode);
  if (!out_channels)
    return fail(ZudError::internal(
        common::format("GPU plan has no native channel layout for {}", mode_text(mode))));
  auto out_dims = CheckedDims::create(width, height, *out_channels);
  if (!out_dims) return fail(out_dims.error());

  const std::uint64_t terminal = out_dims->byte_len;
  // The result size is rounded up to a multiple of 8, so 10 bytes become 16; an empty result still
  // takes 8.
  const std::uint64_t aligned = terminal == 0 ? 8 : (terminal + 7) / 8 * 8;
  const std::uint64_t n = plan.ops.size();
  const std::uint64_t metadata = gpu_metadata_bytes(image);
  const std::uint64_t encoded = plan.source.encoded_len;
  using common::checked_add;
  using common::checked_mul;
  auto sum = [](std::initializer_list<std::optional<std::uint64_t>> terms) {
    std::optional<std::uint64_t> total = 0;
    // One overflowed term, or an overflow in the sum itself, leaves the total empty, and the
    // single test below catches it.
    for (const auto& t : terms) total = (total && t) ? checked_add(*total, *t) : std::nullopt;
    return total;
  };
  // A 100 × 100 RGBA image with one same-size operation needs 40,000 + 40,000 + 80,000 + 131,072 +
  // 5,128 = 296,200 GPU bytes. The share per operation has to cover the STREAM_STAGE_ARENA_LIMIT
  // that a general-road stage may add.
  auto gpu = sum({aligned, source_bytes, checked_mul<std::uint64_t>(8, largest),
                  checked_mul<std::uint64_t>(131'072, n), std::uint64_t{5'128}});
  // For the same image the host side is 120,000 + 65,600 + 80,000 = 265,600 bytes, plus the
  // metadata and the encoded file.
  auto host = sum({metadata, encoded, checked_mul<std::uint64_t>(3, source_bytes),
                   checked_mul<std::uint64_t>(65'600, n), checked_mul<std::uint64_t>(2, aligned)});
  // A second plan's totals already include the plans nested in it, so adding one level here is
  // enough.
  for (const auto& planned : plan.ops) {
    if (!planned.aux) continue;
    gpu = sum({gpu, planned.aux->gpu_bytes});
    host = sum({host, planned.aux->host_bytes});
  }
  if (!gpu || !host) return fail(refuse("GPU graph byte count overflow"));

  plan.output_mode = mode;
  plan.output_width = width;
  plan.output_height = height;
  plan.gpu_bytes = *gpu;
  plan.host_bytes = *host;
  plan.metadata_bytes = metadata;
  // The difference covers this graph and its second images, but not what outer graphs had counted
  // before it.
  plan.work_items = bounds.work_items - before.work_items;
  plan.operations = bounds.operations - before.operations;
  plan.largest_pixels = static_cast<std::uint32_t>(largest);
  return plan;
}

}  // namespace quarne::compute::pool_gpu::stream
