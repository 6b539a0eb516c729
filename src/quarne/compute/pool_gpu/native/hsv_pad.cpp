/*
 * Pads a three-byte HSV image in one compute dispatch when the pad only adds rows above or below
 * it. The planner turns down whatever does not fit by returning nullopt, and otherwise fixes the
 * buffer sizes, the workgroup grid, the top offset and the fill. The executor takes that plan with
 * a working set, checks both against the image again, uploads the pixels, writes the parameter
 * block and leaves the dispatch and readback to run_recorded_native_dispatch.
 */
#include "quarne/compute/pool_gpu/native/hsv_pad.h"

#include <algorithm>
#include <array>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/native/frame.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;

// Sixteen 32-bit words; it must change together with the block array in the executor.
constexpr std::uint64_t PAD_PARAM_BYTES = 64;
constexpr std::uint64_t MAX_NATIVE_WORDS = 16'777'216;
constexpr std::string_view CHECKED_BUFFERS =
    "GPU native HSV Pad layout exceeds its checked buffers";

}  // namespace

std::optional<NativeHsvPadPlan> plan_native_hsv_pad_dispatch(std::span<const PipelineOp> ops,
                                                             const DynamicImage& image,
                                                             std::optional<Mode> mode,
                                                             const DeviceLimits& limits) {
  if (ops.size() != 1) return std::nullopt;
  const auto* pad = ops[0].get_if<op::Pad>();
  // The mode is tested beside the storage because ImageRgb8 alone does not tell HSV from RGB.
  if (pad == nullptr || mode != Mode::HSV ||
      image.variant() != raster::DynamicVariant::ImageRgb8)
    return std::nullopt;
  const auto [w, h] = image.dimensions();
  // With equal widths no columns are added, and a width divisible by 4 makes each row whole words:
  // 4 pixels take 12 bytes or 3 words, while 6 take 18 bytes and would end inside a word.
  if (pad->width != w || w % 4 != 0) return std::nullopt;
  const auto g = gpu_pad_geometry(ops[0], w, h);
  // Accepts only an unscaled image at the left edge that fits vertically: 200 rows placed at y 50
  // end at 250 and fit a height of 300.
  if (!g || g->inner_width != w || g->inner_height != h || g->x != 0 ||
      std::uint64_t{g->y} + h > pad->height)
    return std::nullopt;
  const auto dims = CheckedDims::create(w, h, 3);
  // Also catches empty images, since a width of 0 passes the divisibility test above.
  if (!dims || dims->byte_len == 0 || dims->byte_len >= U32_LIMIT ||
      dims->byte_len != image.as_bytes().size())
    return std::nullopt;
  NativeHsvPadPlan plan;
  plan.input_bytes = dims->byte_len;
  plan.input_buffer_size = native_padded_size(dims->byte_len);
  if (plan.input_buffer_size > limits.max_buffer_size ||
      plan.input_buffer_size > NATIVE_HSV_PAD_MAX_INPUT ||
      plan.input_buffer_size > limits.max_storage_buffer_binding_size)
    return std::nullopt;
  const NativePlanLimits plan_limits{limits.max_compute_workgroups_per_dimension,
                                     limits.max_storage_buffer_binding_size,
                                     limits.max_buffer_size, MAX_NATIVE_WORDS};
  plan.output = plan_native_rgb_point_output(pad->width, pad->height, plan_limits);
  if (plan.output.kind != NativeGridKind::RowTiled) return std::nullopt;
  plan.target_width = pad->width;
  plan.target_height = pad->height;
  plan.top = g->y;
  // An absent fill becomes this packed word and reaches the shader as word 10 of the block.
  plan.fill = pad->fill.value_or(0xFF000000u);
  return plan;
}

Result<DynamicImage> execute_native_hsv_pad(GpuInner& gpu, const DynamicImage& image,
                                            const NativeHsvPadPlan& plan, BufferPool& set) {
  if (image.variant() != raster::DynamicVariant::ImageRgb8)
    return fail(ZudError::internal("GPU native HSV Pad requires ImageRgb8 storage"));
  const auto bytes = image.as_bytes();
  if (bytes.size() != plan.input_bytes)
    return fail(ZudError::internal(std::string(CHECKED_BUFFERS)));
  const auto [w, h] = image.dimensions();
  auto dims = CheckedDims::create(w, h, 3);
  if (!dims) return fail(dims.error());
  // Input and output live in separate buffers of the same capacity, so each has to fit on its own.
  const std::uint64_t room = 4 * std::uint64_t{set.capacity};
  if (dims->byte_len != bytes.size() || plan.output.output_buffer_size > room ||
      plan.input_buffer_size > room)
    return fail(ZudError::internal(std::string(CHECKED_BUFFERS)));
  GpuDevice& device = gpu.device();
  if (auto r = set.upload_native_channel_bytes_with_la_patch(device, w, h, 3, bytes, std::nullopt);
      !r)
    return fail(r.error());
  // The shader receives these words by position, so their order is fixed: target size at words 8
  // and 9, top offset at word 12.
  const std::array<std::uint32_t, 16> block = {
      w, h, 2, 0, w, h, 3, 0, plan.target_width, plan.target_height, plan.fill, 0, plan.top,
      0, 0, 0};
  if (auto r = write_native_params(device, set, "gpu_pad_hsv_native_rgb_params",
                                   PAD_PARAM_BYTES, block);
      !r)
    return fail(r.error());

  // submission_step stays empty, so no health poll runs, and coverage counts x × y groups.
  NativeDispatch d;
  d.label = "gpu_pad_hsv_native_rgb";
  d.variant = "__internal_pad_hsv_native_rgb";
  d.shader_file = "pad_hsv_native_rgb.wgsl";
  d.bindings = {{set.buf_a.get(), plan.input_buffer_size},
                {set.buf_b.get(), plan.output.output_buffer_size},
                {set.params.buffer.get(), PAD_PARAM_BYTES}};
  d.workgroups_x = plan.output.workgroups_x;
  d.workgroups_y = plan.output.workgroups_y;
  d.output = set.buf_b.get();
  d.readback_size = plan.output.output_buffer_size;
  d.length_mismatch = "GPU native HSV Pad readback length mismatch";
  // Widened before multiplying. The shaper keeps this many bytes of the readback: 640 × 480 gives
  // 921,600.
  const std::uint64_t out_bytes =
      std::uint64_t{plan.target_width} * plan.target_height * 3;
  return run_recorded_native_dispatch(
      gpu, d, native_raw_shaper(plan.target_width, plan.target_height, out_bytes, 3), set,
      {.upload_bytes = plan.input_buffer_size, .parameter_bytes = PAD_PARAM_BYTES,
       .full_frame_copy_count = 2});
}

}  // namespace quarne::compute::pool_gpu
