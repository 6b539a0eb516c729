/*
 * Answers a batch on one of six native GPU paths, or declines it. Each entry function checks the
 * operations, storage and mode, asks for a plan against the device's limits, and then runs that
 * plan inside with_native_working_set, whose capacity comes from the plan's own figures.
 * gpu_native_layout_candidate is a separate, cheaper test: it looks at one operation and its
 * inputs' modes and materializes no pixels.
 */
#include "quarne/compute/pool_gpu/native/layout_entry.h"

#include <algorithm>

#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/native/frame.h"
#include "quarne/compute/pool_gpu/native/hsv_pad.h"
#include "quarne/compute/pool_gpu/native/paste.h"
#include "quarne/compute/pool_gpu/native/rgb_crop.h"
#include "quarne/compute/pool_gpu/native/rgb_merge.h"
#include "quarne/image/image.h"
#include "quarne/image/image_mode.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;

// The pasted image of a lone unmasked Paste, or none.
SharedDynamicImage unmasked_source(std::span<const PipelineOp> ops) {
  if (ops.size() != 1) return nullptr;
  const auto* paste = ops[0].get_if<op::Paste>();
  if (paste == nullptr || paste->mask || !paste->source) return nullptr;
  // Pixels that fail to materialize count as no source, so the path is refused and no error is
  // raised here. The shared pointer keeps them alive through planning and execution.
  auto pixels = paste->source->materialized_shared();
  return pixels ? *pixels : nullptr;
}

}  // namespace

NativeAnswer run_native_rgb_crop(GpuInner& gpu, std::span<const PipelineOp> ops,
                                 const DynamicImage& image, std::optional<Mode> mode) {
  // The size test comes before ops[0], so an empty batch gives a null crop and is refused.
  const auto* crop = ops.size() == 1 ? ops[0].get_if<op::Crop>() : nullptr;
  // ImageRgb8 can also hold HSV, so a tracked mode other than RGB is refused; an untracked mode
  // passes.
  if (crop == nullptr || image.variant() != raster::DynamicVariant::ImageRgb8 ||
      (mode && mode != Mode::RGB))
    return std::nullopt;
  const auto [w, h] = image.dimensions();
  const auto& b = crop->box;
  // The cast wraps a negative edge: -1 reaches the planner as 4294967295.
  const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  const auto plan = plan_gpu_native_rgb_crop(w, h, u(b.left), u(b.upper), u(b.right), u(b.lower),
                                             gpu.device().limits());
  if (!plan) return std::nullopt;
  return with_native_working_set(gpu, plan->working_words, [&](BufferPool& set) {
    return execute_native_rgb_crop(gpu, image, u(b.left), u(b.upper), *plan, set);
  });
}

NativeAnswer run_native_rgb_luma_merge(GpuInner& gpu, std::span<const PipelineOp> ops,
                                       const DynamicImage& image,
                                       std::optional<Mode> mode) {
  const auto bands = gpu_native_rgb_luma_merge_bands(ops, image, mode);
  if (!bands) return std::nullopt;
  const auto [w, h] = image.dimensions();
  const auto plan = plan_gpu_native_rgb_merge(w, h, gpu.device().limits());
  if (!plan) return std::nullopt;
  return with_native_working_set(gpu, plan->working_words, [&](BufferPool& set) {
    return execute_native_rgb_luma_merge(gpu, image, *bands, *plan, set);
  });
}

NativeAnswer run_native_masked_byte_paste(GpuInner& gpu, std::span<const PipelineOp> ops,
                                          const DynamicImage& image,
                                          std::optional<Mode> mode) {
  const auto plan = plan_native_masked_paste(ops, image, mode, gpu.device().limits());
  if (!plan) return std::nullopt;
  // The plan itself holds the source and mask pixels, so only the destination image is passed
  // beside it.
  return with_native_working_set(gpu, plan->image_words, [&](BufferPool& set) {
    return execute_native_masked_byte_paste(gpu, image, *plan, set);
  });
}

NativeAnswer run_native_hsv_pad(GpuInner& gpu, std::span<const PipelineOp> ops,
                                const DynamicImage& image, std::optional<Mode> mode) {
  const auto plan = plan_native_hsv_pad_dispatch(ops, image, mode, gpu.device().limits());
  if (!plan) return std::nullopt;
  // One capacity has to serve both the input and the output, so the larger wins. An 8 × 4 image
  // padded to 8 × 8 has 96 bytes in and 192 out, 24 and 48 words, so 48 are asked for.
  const std::uint64_t words = std::max<std::uint64_t>(plan->output.output_word_count,
                                                      plan->input_buffer_size / 4);
  return with_native_working_set(gpu, words, [&](BufferPool& set) {
    return execute_native_hsv_pad(gpu, image, *plan, set);
  });
}

NativeAnswer run_native_rgb_to_rgba_paste(GpuInner& gpu, std::span<const PipelineOp> ops,
                                          const DynamicImage& image,
                                          std::optional<Mode> mode) {
  const SharedDynamicImage source = unmasked_source(ops);
  if (!source) return std::nullopt;
  // ops[0] exists here: unmasked_source gives a source only for a batch of exactly one operation.
  const auto at = gpu_native_rgb_to_rgba_paste_layout(ops[0], image, *source, mode);
  if (!at) return std::nullopt;
  const auto [w, h] = image.dimensions();
  const auto [sw, sh] = source->dimensions();
  const auto plan = plan_gpu_native_rgb_to_rgba_paste(w, h, sw, sh, gpu.device().limits());
  if (!plan) return std::nullopt;
  // An RGBA pixel is one 32-bit word, so the pixel count serves as the word count.
  return with_native_working_set(gpu, plan->destination_pixels, [&](BufferPool& set) {
    return execute_native_rgb_to_rgba_paste(gpu, image, *source, at->first, at->second, *plan,
                                            set);
  });
}

NativeAnswer run_native_byte_paste(GpuInner& gpu, std::span<const PipelineOp> ops,
                                   const DynamicImage& image,
                                   std::optional<Mode> mode) {
  const SharedDynamicImage source = unmasked_source(ops);
  if (!source) return std::nullopt;
  const auto layout = gpu_native_byte_paste_layout(ops[0], image, *source, mode);
  if (!layout) return std::nullopt;
  const auto [w, h] = image.dimensions();
  const auto [sw, sh] = source->dimensions();
  const auto plan =
      plan_gpu_native_byte_paste(w, h, sw, sh, layout->channels, gpu.device().limits());
  if (!plan) return std::nullopt;
  return with_native_working_set(gpu, plan->word_count, [&](BufferPool& set) {
    return execute_native_byte_paste(gpu, image, *source, layout->offset_x, layout->offset_y,
                                     *plan, set);
  });
}

bool gpu_native_layout_candidate(const PipelineOp& op) {
  if (const auto* pad = op.get_if<op::Pad>()) return pad->width % 4 == 0;
  if (const auto* m = op.get_if<op::Merge>())
    return mode_from_text(m->mode_text) == Mode::RGB && m->bands && m->bands->size() == 3;
  const auto* p = op.get_if<op::Paste>();
  if (p == nullptr || !p->source || p->mask_from_alpha) return false;
  const auto source_mode = p->source->mode();
  if (!source_mode) return false;
  // Without a mask the source either shares the batch's mode, one of these three, or is RGB going
  // onto RGBA. The batch's mode is not known here, so RGB stands for both cases.
  if (!p->mask) return mode_in(*source_mode, {Mode::L, Mode::LA, Mode::RGB});
  const auto mask_mode = p->mask->mode();
  // These six are the modes that have a row in the masked shader table of paste.cpp.
  return mask_mode && *mask_mode == Mode::L &&
         mode_in(*source_mode, {Mode::L, Mode::LA, Mode::PA, Mode::RGB, Mode::HSV, Mode::RGBA});
}

}  // namespace quarne::compute::pool_gpu
