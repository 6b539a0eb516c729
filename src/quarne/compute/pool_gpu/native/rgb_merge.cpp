/*
 * Interleaves three L planes into one packed RGB image on the GPU. A matcher first decides whether
 * a batch qualifies and hands back its bands, a planner turns the dimensions and device limits
 * into buffer sizes and a workgroup grid, and the executor checks both against the real pixels
 * before dispatching. The first plane comes from the image itself and goes into the first input
 * buffer; the other two are materialized from the bands and packed together into the second input.
 * The matcher and planner return nullopt for work this path does not take, whereas the executor
 * reports a mismatch as an error.
 */
#include "quarne/compute/pool_gpu/native/rgb_merge.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/native/frame.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/materialize.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;
using raster::DynamicVariant;

constexpr std::uint64_t MAX_NATIVE_PIXELS = 16'777'216;
constexpr std::uint64_t MAX_NATIVE_WORDS = 16'777'216;
constexpr std::uint64_t MERGE_PARAM_BYTES = 32;
constexpr std::string_view MERGE = "GPU native RGB Merge";

}  // namespace

// Accepts a batch of exactly one Merge into RGB, where an absent mode counts as L and both the
// stored target mode and its text have to say RGB. The returned span points into the op's own band
// list, so it is valid only as long as that list is.
std::optional<std::span<const Image>> gpu_native_rgb_luma_merge_bands(
    std::span<const PipelineOp> ops, const DynamicImage& image,
    std::optional<Mode> mode) {
  if (ops.size() != 1) return std::nullopt;
  const auto* m = ops[0].get_if<op::Merge>();
  if (m == nullptr || (mode && mode != Mode::L) ||
      image.variant() != DynamicVariant::ImageLuma8 || m->mode != Mode::RGB ||
      mode_from_text(m->mode_text) != Mode::RGB || !m->bands || m->bands->size() != 3)
    return std::nullopt;
  // A band whose size or mode cannot be told is refused just like one that differs.
  for (const Image& band : *m->bands) {
    const auto size = band.size();
    const auto band_mode = band.mode();
    if (!size || *size != image.dimensions() || !band_mode || *band_mode != Mode::L)
      return std::nullopt;
  }
  return std::span<const Image>(*m->bands);
}

std::optional<NativeRgbMergePlan> plan_gpu_native_rgb_merge(std::uint32_t width,
                                                            std::uint32_t height,
                                                            const DeviceLimits& limits) {
  const std::uint64_t max = limits.max_compute_workgroups_per_dimension;
  // A zero workgroup limit has to leave here, because it would make gx zero and gx is a divisor
  // below.
  if (width == 0 || height == 0 || max == 0) return std::nullopt;
  const auto dims = CheckedDims::create(width, height, 1);
  if (!dims || dims->pixel_count > MAX_NATIVE_PIXELS) return std::nullopt;
  const std::uint64_t pixels = dims->pixel_count;
  // A group is four pixels and a workgroup takes 256 groups. When the total exceeds the limit of
  // one dimension it folds into rows: 4096 × 4096 pixels give 4194304 groups and 16384 workgroups,
  // which under a limit of 1000 become gx 1000 and gy 17. The last row may run past the real
  // groups, here by 616 workgroups, so the group count is passed to the shader too.
  const std::uint64_t groups = (pixels + 3) / 4;
  const std::uint64_t total = std::max<std::uint64_t>(ceil_div(groups, 256), 1);
  const std::uint64_t gx = std::min(total, max);
  const std::uint64_t gy = ceil_div(total, gx);
  if (gy > max) return std::nullopt;
  NativeRgbMergePlan p;
  p.plane_bytes = pixels;
  // The second and third planes share one buffer. Five pixels give 5 plane bytes, 10 auxiliary
  // bytes and 15 output bytes, thus 2 groups but 4 output words, and the larger of these two
  // becomes the working size.
  p.auxiliary_bytes = 2 * pixels;
  p.output_bytes = 3 * pixels;
  p.plane_buffer_size = native_padded_size(p.plane_bytes);
  p.auxiliary_buffer_size = native_padded_size(p.auxiliary_bytes);
  p.output_buffer_size = native_padded_size(p.output_bytes);
  const std::uint64_t output_words = (p.output_bytes + 3) / 4;
  const std::uint64_t working = std::max(groups, output_words);
  if (working == 0 || working > MAX_NATIVE_WORDS || working * 4 > limits.max_buffer_size)
    return std::nullopt;
  const std::uint64_t most =
      std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
  if (p.plane_buffer_size > most || p.auxiliary_buffer_size > most || p.output_buffer_size > most)
    return std::nullopt;
  p.width = width;
  p.height = height;
  p.pixels = static_cast<std::uint32_t>(pixels);
  p.output_word_count = static_cast<std::uint32_t>(output_words);
  p.pixel_groups = static_cast<std::uint32_t>(groups);
  // Counts 16 groups across for each workgroup in a row; a gx of 1000 gives 16000.
  p.grid_row_length = static_cast<std::uint32_t>(gx * 16);
  p.workgroups_x = static_cast<std::uint32_t>(gx);
  p.workgroups_y = static_cast<std::uint32_t>(gy);
  p.working_words = static_cast<std::uint32_t>(working);
  return p;
}

Result<DynamicImage> execute_native_rgb_luma_merge(GpuInner& gpu, const DynamicImage& image,
                                                   std::span<const Image> bands,
                                                   const NativeRgbMergePlan& plan,
                                                   BufferPool& set) {
  if (image.variant() != DynamicVariant::ImageLuma8)
    return fail(ZudError::internal("GPU native RGB Merge requires a native L first band"));
  auto plane = CheckedDims::create(plan.width, plan.height, 1);
  if (!plane) return fail(plane.error());
  const auto bytes = image.as_bytes();
  const auto layout_mismatch = [] {
    return fail(ZudError::internal("GPU native RGB Merge input layout mismatch"));
  };
  if (bands.size() != 3 || image.dimensions() != std::pair{plan.width, plan.height} ||
      plan.pixels != plane->pixel_count || bytes.size() != plan.plane_bytes)
    return layout_mismatch();
  auto out = CheckedDims::create(plan.width, plan.height, 3);
  if (!out) return fail(out.error());
  // The word count and the padded size are computed separately in the planner, so a plan in which
  // they disagree is rejected before the shader is told how many words to write.
  if (out->byte_len != plan.output_bytes ||
      std::uint64_t{plan.output_word_count} * 4 != plan.output_buffer_size)
    return layout_mismatch();
  // These handles keep the materialized pixels alive for the spans b1 and b2, which are read as
  // late as the upload. bands[0] is not materialized, since image supplies that plane.
  SharedPixels extra[2];
  for (int i = 0; i < 2; ++i) {
    auto px = materialized_shared_for_ops(bands[i + 1]);
    if (!px) return fail(px.error());
    extra[i] = std::move(*px);
    if (!extra[i] || extra[i]->variant() != DynamicVariant::ImageLuma8)
      return fail(ZudError::internal("GPU native RGB Merge auxiliary bands must stay in L mode"));
  }
  const auto b1 = extra[0]->as_bytes();
  const auto b2 = extra[1]->as_bytes();
  // The total equals two planes and b1 equals one, so b2 must be one plane as well. Both copies
  // into the auxiliary buffer depend on that to stay within it.
  if (extra[0]->dimensions() != image.dimensions() ||
      extra[1]->dimensions() != image.dimensions() ||
      b1.size() + b2.size() != plan.auxiliary_bytes || b1.size() != plan.plane_bytes)
    return fail(ZudError::internal("GPU native RGB Merge auxiliary layout mismatch"));
  GpuDevice& device = gpu.device();
  // The auxiliary buffer is listed apart from the others because it is not one of the set's two
  // main buffers; the next call makes sure it exists at the needed size before anything is written
  // to it.
  const std::uint64_t in_set[] = {plan.plane_buffer_size, plan.output_buffer_size};
  const std::uint64_t elsewhere[] = {plan.auxiliary_buffer_size};
  if (auto r = check_native_buffer_limits(MERGE, device.limits(), set.capacity, in_set, elsewhere);
      !r)
    return fail(r.error());
  if (auto r = ensure_native_second_input(device, set, "gpu_merge_native_rgb_luma_auxiliary",
                                          plan.auxiliary_buffer_size);
      !r)
    return fail(r.error());
  if (auto r = native_padded_upload(device, *set.buf_a, bytes, plan.plane_buffer_size, MERGE); !r)
    return fail(r.error());
  {
    auto view = device.write_buffer_view(*set.batch_img2.buffer, 0, plan.auxiliary_buffer_size);
    if (!view) return fail(native_error(MERGE, NativeFault::StagingAllocation));
    auto area = view->bytes();
    if (area.size() != plan.auxiliary_buffer_size)
      return fail(native_error(MERGE, NativeFault::UploadLength));
    // Zeroing first gives the padding after the two planes a defined value. The second plane
    // starts directly at plane_bytes with no gap, so with five pixels it begins at byte 5, which
    // is not a word boundary.
    std::fill(area.begin(), area.end(), 0);
    std::memcpy(area.data(), b1.data(), b1.size());
    std::memcpy(area.data() + plan.plane_bytes, b2.data(), b2.size());
  }
  // Eight words, matching MERGE_PARAM_BYTES; the pixel count in it is also the byte offset of the
  // third plane within the auxiliary buffer.
  const std::array<std::uint32_t, 8> block = {plan.grid_row_length, plan.pixel_groups,
                                              gpu_mode::L_PLANES, plan.output_word_count,
                                              plan.pixels, 0, 0, 0};
  if (auto r = write_native_params(device, set, "gpu_merge_native_rgb_luma_params",
                                   MERGE_PARAM_BYTES, block);
      !r)
    return fail(r.error());

  NativeDispatch d;
  d.label = "gpu_native_rgb_luma_merge";
  d.variant = "__internal_merge_native_rgb_luma";
  d.shader_file = "merge.wgsl";
  // First plane, auxiliary planes, output, parameters: the order has to match the shader's
  // bindings.
  d.bindings = {{set.buf_a.get(), plan.plane_buffer_size},
                {set.batch_img2.buffer.get(), plan.auxiliary_buffer_size},
                {set.buf_b.get(), plan.output_buffer_size},
                {set.params.buffer.get(), MERGE_PARAM_BYTES}};
  d.workgroups_x = plan.workgroups_x;
  d.workgroups_y = plan.workgroups_y;
  d.output = set.buf_b.get();
  d.readback_size = plan.output_buffer_size;
  d.length_mismatch = "GPU native RGB Merge readback length mismatch";
  return run_recorded_native_dispatch(
      gpu, d, native_raw_shaper(plan.width, plan.height, plan.output_bytes, 3), set,
      {.upload_bytes = plan.plane_buffer_size + plan.auxiliary_buffer_size,
       .auxiliary_bytes = plan.auxiliary_buffer_size, .parameter_bytes = MERGE_PARAM_BYTES,
       .full_frame_copy_count = 3});
}

}  // namespace quarne::compute::pool_gpu
