/*
 * Cuts a box out of a packed RGB image on the GPU in two steps. The planner is pure arithmetic: it
 * checks the box and the device limits and returns buffer sizes and a workgroup count, or nullopt
 * when this path cannot take the job. The executor takes that plan with the image it was made for,
 * checks that the two still agree, fills the source and parameter buffers of the shared buffer
 * set, and runs one dispatch whose output is read back as the cropped image.
 */
#include "quarne/compute/pool_gpu/native/rgb_crop.h"

#include <algorithm>
#include <array>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/native/frame.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;

constexpr std::uint64_t MAX_NATIVE_PIXELS = 16'777'216;
constexpr std::uint64_t MAX_NATIVE_WORDS = 16'777'216;
// Twelve 32-bit words, the size of the block filled in by the executor.
constexpr std::uint64_t CROP_PARAM_BYTES = 48;
constexpr std::string_view CROP = "GPU native RGB Crop";

}  // namespace

std::optional<NativeRgbCropPlan> plan_gpu_native_rgb_crop(std::uint32_t width,
                                                          std::uint32_t height,
                                                          std::uint32_t left, std::uint32_t upper,
                                                          std::uint32_t right, std::uint32_t lower,
                                                          const DeviceLimits& limits) {
  // The edges must be in order before the unsigned subtractions below: with left 10 and right 4
  // the width would wrap to 4294967290. Equal edges, an empty box, are refused as well.
  if (lower > height || right > width || width == 0 || height == 0 || left >= right ||
      upper >= lower)
    return std::nullopt;
  const std::uint32_t cw = right - left;
  const std::uint32_t ch = lower - upper;
  const auto source = CheckedDims::create(width, height, 3);
  const auto crop = CheckedDims::create(cw, ch, 3);
  if (!source || !crop) return std::nullopt;
  // Three times 1431655765 is 4294967295, so the byte count of a source row still fits in 32 bits.
  if (source->pixel_count > MAX_NATIVE_PIXELS || crop->pixel_count > MAX_NATIVE_PIXELS ||
      width > 1'431'655'765u)
    return std::nullopt;
  NativeRgbCropPlan p;
  p.source_bytes = source->byte_len;
  p.output_bytes = crop->byte_len;
  p.source_buffer_size = native_padded_size(p.source_bytes);
  p.output_buffer_size = native_padded_size(p.output_bytes);
  const std::uint64_t words = std::max(p.source_buffer_size, p.output_buffer_size) / 4;
  if (words == 0 || words > MAX_NATIVE_WORDS) return std::nullopt;
  const std::uint64_t most =
      std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
  if (p.source_buffer_size > most || p.output_buffer_size > most) return std::nullopt;
  // A group is four pixels and a workgroup takes 64 groups, both rounded up: a 100 × 100 crop has
  // 10000 pixels, 2500 groups and 40 workgroups. They all lie along x, so the count has to fit the
  // limit of a single dimension.
  const std::uint64_t groups = (crop->pixel_count + 3) / 4;
  const std::uint64_t workgroups = (groups + 63) / 64;
  if (workgroups > limits.max_compute_workgroups_per_dimension) return std::nullopt;
  p.crop_width = cw;
  p.crop_height = ch;
  p.output_word_count = static_cast<std::uint32_t>(p.output_buffer_size / 4);
  p.output_pixel_groups = static_cast<std::uint32_t>(groups);
  p.working_words = static_cast<std::uint32_t>(words);
  p.workgroups = static_cast<std::uint32_t>(workgroups);
  return p;
}

Result<DynamicImage> execute_native_rgb_crop(GpuInner& gpu, const DynamicImage& image,
                                             std::uint32_t left, std::uint32_t top,
                                             const NativeRgbCropPlan& plan, BufferPool& set) {
  if (image.variant() != raster::DynamicVariant::ImageRgb8)
    return fail(native_error(CROP, NativeFault::StorageVariant));
  const auto [w, h] = image.dimensions();
  auto source = CheckedDims::create(w, h, 3);
  if (!source) return fail(source.error());
  auto crop = CheckedDims::create(plan.crop_width, plan.crop_height, 3);
  if (!crop) return fail(crop.error());
  // The sums are widened to 64 bits so that a wrap shows. The bounds test further down adds the
  // same values in plain 32 bits and relies on this check having passed.
  if (std::uint64_t{left} + plan.crop_width > UINT32_MAX ||
      std::uint64_t{top} + plan.crop_height > UINT32_MAX)
    return fail(native_error(CROP, NativeFault::CoordinateOverflow));
  const auto bytes = image.as_bytes();
  if (plan.source_bytes != bytes.size() || bytes.size() != source->byte_len ||
      plan.output_bytes != crop->byte_len || left + plan.crop_width > w ||
      top + plan.crop_height > h)
    return fail(native_error(CROP, NativeFault::Layout));
  GpuDevice& device = gpu.device();
  const std::uint64_t in_set[] = {plan.source_buffer_size, plan.output_buffer_size};
  if (auto r = check_native_buffer_limits(CROP, device.limits(), set.capacity, in_set); !r)
    return fail(r.error());
  if (auto r = native_padded_upload(device, *set.buf_a, bytes, plan.source_buffer_size, CROP); !r)
    return fail(r.error());
  // The source size fits the 32-bit cast because the planner caps it at 16777216 words, which is
  // 67108864 bytes.
  const std::array<std::uint32_t, 12> block = {
      w, h, left, top, plan.crop_width, plan.crop_height,
      static_cast<std::uint32_t>(plan.source_buffer_size), plan.output_word_count,
      plan.output_pixel_groups, 0, 0, 0};
  if (auto r = write_native_params(device, set, "gpu_crop_native_rgb_params",
                                   CROP_PARAM_BYTES, block);
      !r)
    return fail(r.error());

  NativeDispatch d;
  d.label = "gpu_native_rgb_crop";
  d.variant = "__internal_crop_native_rgb";
  d.shader_file = "crop_native_rgb.wgsl";
  d.bindings = {{set.buf_a.get(), plan.source_buffer_size},
                {set.buf_b.get(), plan.output_buffer_size},
                {set.params.buffer.get(), CROP_PARAM_BYTES}};
  d.workgroups_x = plan.workgroups;
  d.output = set.buf_b.get();
  // The readback covers the whole padded buffer, while the shaper below is given the exact
  // output_bytes.
  d.readback_size = plan.output_buffer_size;
  d.length_mismatch = "GPU native RGB Crop readback length mismatch";
  return run_recorded_native_dispatch(
      gpu, d, native_raw_shaper(plan.crop_width, plan.crop_height, plan.output_bytes, 3), set,
      {.upload_bytes = plan.source_buffer_size, .parameter_bytes = CROP_PARAM_BYTES,
       .full_frame_copy_count = 2});
}

}  // namespace quarne::compute::pool_gpu
