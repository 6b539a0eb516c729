/*
 * Runs mask composites and put-alpha operations on the GPU over an image's stored bytes.
 * gpu_native_composite_put_alpha is the entry: it asks gpu_native_composite_offer whether the
 * single operation, the storage and the tracked mode fit one of four roads, then borrows a working
 * set of buffers and calls that road's executor. A composite carries its byte layout packed in one
 * integer, while the put-alpha roads first draw up a plan of lengths and workgroups that the
 * executor checks against the real images. Each executor uploads into the shared BufferPool,
 * writes a parameter block, dispatches, and trims the readback to the exact pixel bytes. No offer
 * or no plan gives none, whereas a failure after that point is returned as the batch's own error.
 */
#include "quarne/compute/pool_gpu/native/composite.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/native/frame.h"
#include "quarne/image/image_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;
using raster::DynamicVariant;
using TextMode = std::optional<Mode>;

constexpr std::string_view COMPOSITE = "GPU native composite";
// Eight 32-bit words, the size of the block built in execute_native_composite. The put-alpha
// blocks hold four words, hence 16 bytes below. A block and its constant must change together.
constexpr std::uint64_t COMPOSITE_PARAM_BYTES = 32;
constexpr std::uint64_t PUT_ALPHA_PARAM_BYTES = 16;
// The second and third image buffers are bound as storage and filled from the CPU, so they need
// both usages.
constexpr std::uint32_t AUX_USAGE = USAGE_STORAGE | USAGE_COPY_DST;

// An image whose size is not known counts as a mismatch, so the caller turns the operation down
// instead of assuming a size.
bool has_size(const Image& image, std::uint32_t w, std::uint32_t h) {
  const auto size = image.size();
  return size && size->first == w && size->second == h;
}

// The workgroup counts of a pixel grid of 16 × 16, when both fit.
bool pixel_groups(std::uint32_t w, std::uint32_t h, std::uint32_t max, NativePutAlphaPlan& p) {
  // Partial tiles at the right and bottom edges get a workgroup of their own. For 1000 × 600
  // pixels this gives 63 × 38 groups. The counts stay 64-bit until both are known to be within
  // max, and p is left untouched on refusal.
  const std::uint64_t x = ceil_div(w, 16), y = ceil_div(h, 16);
  if (x > max || y > max) return false;
  p.workgroups_x = static_cast<std::uint32_t>(x);
  p.workgroups_y = static_cast<std::uint32_t>(y);
  return true;
}

// The zero-side and pixel-limit checks of the put-alpha paths.
Result<CheckedDims> put_alpha_dims(const DynamicImage& image) {
  // Created with one channel, so byte_len equals pixel_count here. The larger three and four
  // channel lengths are checked by the executors against the plan.
  const auto [w, h] = image.dimensions();
  return CheckedDims::create(w, h, 1);
}

// The mask's p bytes at the start of a zeroed write area of its padded size.
Result<void> upload_mask(GpuDevice& device, BufferPool& set, std::span<const std::uint8_t> mask,
                         std::uint64_t padded, std::string_view prefix, std::string_view label) {
  // A zero length is refused before a buffer is requested or a view of no bytes is mapped.
  if (padded == 0)
    return fail(ZudError::value(std::string(prefix) + " mask is empty"));
  if (auto r = set.batch_img3.ensure_capacity(device, label, AUX_USAGE, padded, 4); !r)
    return fail(r.error());
  auto view = device.write_buffer_view(*set.batch_img3.buffer, 0, padded);
  if (!view)
    return fail(ZudError::internal(std::string(prefix) + " mask staging allocation failed"));
  auto area = view->bytes();
  // Both tests guard the two writes that follow: the fill relies on the view having the full
  // padded length, and the copy on the mask fitting inside it.
  if (area.size() != padded || mask.size() > padded)
    return fail(ZudError::internal(std::string(prefix) + " layout mismatch"));
  // The whole area is cleared first so that the padding bytes after the mask are zero rather than
  // whatever the staging memory held.
  std::fill(area.begin(), area.end(), 0);
  std::memcpy(area.data(), mask.data(), mask.size());
  return {};
}

// What the three put-alpha paths differ in.
struct PutAlphaRoad {
  std::string_view prefix;  // "GPU native RGB PutAlphaData" …
  std::string_view variant;
  std::string_view file;
  std::string_view label;
  // run_put_alpha decides by its mask pointer, not by this text, so a road with an empty label
  // must be run with a null mask.
  std::string_view mask_label;  // empty: no mask
  std::string_view params_label;
  // Bytes a pixel of the stored input. It must agree with the variant the executor has checked,
  // since the upload is given this number along with the raw bytes.
  std::uint8_t input_channels = 3;
};

constexpr PutAlphaRoad RGB_DATA{"GPU native RGB PutAlphaData",
                                "PutAlphaDataNativeRGB",
                                "put_alpha_data_native_rgb.wgsl",
                                "gpu_put_alpha_data_native_rgb",
                                "gpu_put_alpha_data_native_rgb_mask",
                                "gpu_put_alpha_data_native_rgb_params",
                                3};
constexpr PutAlphaRoad RGBA_DATA{"GPU native RGBA PutAlphaData",
                                 "PutAlphaDataNativeRGBA",
                                 "put_alpha_data_native_rgba.wgsl",
                                 "gpu_put_alpha_data_native_rgba",
                                 "gpu_put_alpha_data_native_rgba_mask",
                                 "gpu_put_alpha_data_native_rgba_params",
                                 4};
constexpr PutAlphaRoad RGB_CONSTANT{"GPU native RGB PutAlpha",
                                    "PutAlphaNativeRGB",
                                    "put_alpha_native_rgb.wgsl",
                                    "gpu_put_alpha_native_rgb",
                                    "",
                                    "gpu_put_alpha_native_rgb_params",
                                    3};

// Upload, dispatch and readback shared by the three put-alpha paths, after
// each has checked its own layout. The result is 4 bytes a pixel.
Result<DynamicImage> run_put_alpha(GpuInner& gpu, const PutAlphaRoad& road,
                                   const DynamicImage& image, const DynamicImage* mask,
                                   std::span<const std::uint32_t> block,
                                   const NativePutAlphaPlan& plan, std::uint64_t readback_size,
                                   BufferPool& set) {
  // Steps run in a fixed order: the input, the mask if there is one, the parameters, then the
  // dispatch that reads them. The first failing step returns its error and nothing is submitted.
  GpuDevice& device = gpu.device();
  const auto [w, h] = image.dimensions();
  if (auto r = set.upload_native_channel_bytes_with_la_patch(device, w, h, road.input_channels,
                                                             image.as_bytes(), std::nullopt);
      !r)
    return fail(r.error());
  if (mask != nullptr) {
    if (auto r = upload_mask(device, set, mask->as_bytes(), plan.mask_padded, road.prefix,
                             road.mask_label);
        !r)
      return fail(r.error());
  }
  if (auto r = write_native_params(device, set, road.params_label, PUT_ALPHA_PARAM_BYTES, block);
      !r)
    return fail(r.error());

  NativeDispatch d;
  d.label = road.label;
  d.variant = road.variant;
  d.shader_file = road.file;
  // These two texts are named locals so that they outlive the dispatch call even if d keeps only
  // views of them.
  const std::string step = std::string(road.prefix) + " submission";
  const std::string mismatch = std::string(road.prefix) + " readback length mismatch";
  d.submission_step = step;
  // The order is input, mask, output, parameters. Without a mask the output and parameters each
  // move up one place, so the constant-alpha shader has three bindings and the other two have
  // four. The order here and in the shader must change together.
  d.bindings.push_back({set.buf_a.get(), plan.input_padded});
  if (mask != nullptr) d.bindings.push_back({set.batch_img3.buffer.get(), plan.mask_padded});
  d.bindings.push_back({set.buf_b.get(), readback_size});
  d.bindings.push_back({set.params.buffer.get(), PUT_ALPHA_PARAM_BYTES});
  d.workgroups_x = plan.workgroups_x;
  d.workgroups_y = plan.workgroups_y;
  d.output = set.buf_b.get();
  d.readback_size = readback_size;
  d.length_mismatch = mismatch;
  // The readback size may include padding, so the exact output length is kept apart and used to
  // cut the mapped bytes before they become an image.
  const std::uint64_t out_len = plan.output_len;
  const auto shape = [&](std::span<const std::uint8_t> mapped) -> Result<DynamicImage> {
    auto out = copy_native_readback(mapped, out_len);
    if (!out) return fail(out.error());
    return image_utils::raw_bytes_to_image_with_empty(w, h, std::move(*out), 4, false);
  };
  // Copies: the input through the queue and the mask when there is one.
  return run_recorded_native_dispatch(
      gpu, d, shape, set,
      {.upload_bytes = plan.input_padded,
       .auxiliary_bytes = mask != nullptr ? plan.mask_padded : 0,
       .parameter_bytes = PUT_ALPHA_PARAM_BYTES,
       .full_frame_copy_count = 1u + (mask != nullptr ? 1u : 0u)});
}

}  // namespace

// ---- composite --------------------------------------------------------------------------

std::uint32_t gpu_native_composite_layout(const DynamicImage& image, TextMode mode,
                                          const Image& operand, const DynamicImage& operand_pixels,
                                          const Image& mask, const DynamicImage& mask_pixels,
                                          bool mask_alpha) {
  // The four layouts a composite can take, each under its own mode only.
  const auto layout = natural_storage_mode(image.variant());
  // Zero stands for "not admitted" throughout this function. Storage with no natural mode has no
  // layout here.
  if (!layout) return 0;
  // An untracked mode is accepted and the storage decides. A tracked mode must equal the storage's
  // natural one, because other modes can share the same storage, as RGBa does with ImageRgba8.
  if (mode && mode != *layout) return 0;
  const auto operand_mode = operand.mode();
  if (!operand_mode || *operand_mode != *layout) return 0;
  const std::uint32_t channels = mode_bands(*layout);
  const auto [w, h] = image.dimensions();
  // The operand's declared size and its extracted pixels are checked separately, since they come
  // from two objects. Equal variants also guarantee the same number of bytes a pixel on both
  // sides.
  if (operand_pixels.dimensions() != image.dimensions() || !has_size(operand, w, h) ||
      operand_pixels.variant() != image.variant())
    return 0;
  if (!has_size(mask, w, h) || mask_pixels.dimensions() != image.dimensions()) return 0;
  const auto mask_mode = mask.mode();
  if (!mask_mode) return 0;
  std::uint32_t mc = 0, mi = 0;
  const DynamicVariant mv = mask_pixels.variant();
  // mc is the mask's bytes a pixel and mi the index of the byte that serves as the mask value.
  // With mask_alpha that is the alpha byte: 1 of 2 for LA, 3 of 4 for RGBA and RGBa. Any other
  // pairing of mode and storage is refused.
  if (mask_alpha) {
    if (*mask_mode == Mode::LA && mv == DynamicVariant::ImageLumaA8) {
      mc = 2, mi = 1;
    } else if (mode_in(*mask_mode, {Mode::RGBA, Mode::RGBa}) && mv == DynamicVariant::ImageRgba8) {
      mc = 4, mi = 3;
    } else {
      return 0;
    }
  } else if (mode_in(*mask_mode, {Mode::One, Mode::L}) && mv == DynamicVariant::ImageLuma8) {
    // Mode "1" is admitted beside "L" because both are matched here against ImageLuma8, one byte a
    // pixel, so the value is at index 0.
    mc = 1, mi = 0;
  } else {
    return 0;
  }
  const std::uint64_t p = std::uint64_t{w} * h;
  if (p == 0) return 0;
  // p is below 2^64 / 4, so neither product overflows.
  const std::uint64_t n = p * channels, m = p * mc;
  // The shader indexes by computed offsets, so a buffer that is shorter or longer than its
  // dimensions imply is refused here.
  if (image.as_bytes().size() != n || operand_pixels.as_bytes().size() != n ||
      mask_pixels.as_bytes().size() != m)
    return 0;
  // Bit 0 is set so that an admitted layout can never be 0. RGB with an "L" mask packs c = 3, mc =
  // 1, mi = 0 into 0x00010301, and RGBA with an RGBA alpha mask gives 0x03040401. The batch entry
  // unpacks the same bytes.
  return 1u | (channels << 8) | (mc << 16) | (mi << 24);
}

std::optional<NativeCompositeGrid> native_composite_grid(std::uint64_t words,
                                                         std::uint32_t max_workgroups) {
  // Zero words must be refused before the division, because x would be 0 and ceil_div(g, x) would
  // divide by it.
  if (max_workgroups == 0 || words == 0) return std::nullopt;
  // One workgroup covers 64 words, and groups beyond one row wrap into further rows. With
  // 10,000,000 words and a limit of 65,535, g is 156,250, x is 65,535 and y is 3. The grid then
  // holds 196,605 groups, more than g, which is why g is returned as well.
  const std::uint64_t g = ceil_div(words, 64);
  const std::uint64_t x = std::min<std::uint64_t>(g, max_workgroups);
  const std::uint64_t y = ceil_div(g, x);
  if (y > max_workgroups) return std::nullopt;
  return NativeCompositeGrid{g, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

Result<DynamicImage> execute_native_composite(GpuInner& gpu, const DynamicImage& image,
                                              const DynamicImage& operand, const DynamicImage& mask,
                                              std::uint32_t c, std::uint32_t mc, std::uint32_t mi,
                                              BufferPool& set) {
  const auto [width, height] = image.dimensions();
  // Checked before the cast to eight bits below, where a larger value would otherwise be cut down
  // to a plausible channel count.
  if (c < 1 || c > 4) return fail(native_error(COMPOSITE, NativeFault::Layout));
  auto dims = CheckedDims::create(width, height, static_cast<std::uint8_t>(c));
  if (!dims) return fail(dims.error());
  const std::uint64_t n = dims->byte_len;
  const std::uint64_t m = dims->pixel_count * mc;
  // The sizes are checked again although the offer has done so, because this function takes plain
  // arguments and computes its buffer lengths from them. The last two tests keep mi inside one
  // mask pixel.
  if (image.as_bytes().size() != n || operand.dimensions() != image.dimensions() ||
      operand.as_bytes().size() != n || mask.dimensions() != image.dimensions() ||
      mask.as_bytes().size() != m || mc == 0 || mi >= mc)
    return fail(native_error(COMPOSITE, NativeFault::Layout));

  GpuDevice& device = gpu.device();
  const DeviceLimits limits = device.limits();
  const std::uint64_t padded_n = native_padded_size(n), padded_m = native_padded_size(m);
  // The set's capacity counts four-byte units, so the input and output must fit in 4 × capacity
  // bytes. The mask has its own buffer and can be larger than the image: an "L" image with an RGBA
  // mask has four mask bytes for each image byte, so it is held to the device's binding limit
  // instead.
  if (padded_n > 4 * std::uint64_t{set.capacity} ||
      padded_m > limits.max_storage_buffer_binding_size)
    return fail(native_error(COMPOSITE, NativeFault::BufferLimits));
  const std::uint64_t words = padded_n / 4;
  const auto grid = native_composite_grid(words, limits.max_compute_workgroups_per_dimension);
  if (!grid)
    return fail(ZudError::value("GPU native composite exceeds adapter workgroup grid limit"));

  // Both auxiliary buffers are brought to size before their pointers are taken for the uploads and
  // bindings below. Taking a pointer earlier could leave it referring to a buffer that has since
  // been replaced.
  if (auto r = set.batch_img2.ensure_capacity(device, "gpu_composite_native_img2", AUX_USAGE,
                                              padded_n, 4);
      !r)
    return fail(r.error());
  if (auto r = set.batch_img3.ensure_capacity(device, "gpu_composite_native_mask", AUX_USAGE,
                                              padded_m, 4);
      !r)
    return fail(r.error());
  // n is the exact byte length and words the padded length in 32-bit units. The two closing zeros
  // fill the block to COMPOSITE_PARAM_BYTES, 8 × 4 = 32.
  const std::array<std::uint32_t, 8> block = {c,
                                              mc,
                                              mi,
                                              static_cast<std::uint32_t>(n),
                                              static_cast<std::uint32_t>(words),
                                              grid->x,
                                              0,
                                              0};
  if (auto r = write_native_params(device, set, "gpu_composite_native_params",
                                   COMPOSITE_PARAM_BYTES, block);
      !r)
    return fail(r.error());
  if (auto r = native_padded_upload(device, *set.buf_a, image.as_bytes(), padded_n, COMPOSITE); !r)
    return fail(r.error());
  if (auto r = native_padded_upload(device, *set.batch_img2.buffer, operand.as_bytes(), padded_n,
                                    COMPOSITE);
      !r)
    return fail(r.error());
  if (auto r =
          native_padded_upload(device, *set.batch_img3.buffer, mask.as_bytes(), padded_m, COMPOSITE);
      !r)
    return fail(r.error());

  NativeDispatch d;
  d.label = "gpu_native_composite";
  d.variant = "__internal_composite_native";
  d.shader_file = "composite_native.wgsl";
  d.submission_step = "GPU native composite submission";
  // The order is image, operand, mask, output, parameters, and the shader's bindings have to
  // follow it.
  d.bindings = {{set.buf_a.get(), padded_n},
                {set.batch_img2.buffer.get(), padded_n},
                {set.batch_img3.buffer.get(), padded_m},
                {set.buf_b.get(), padded_n},
                {set.params.buffer.get(), COMPOSITE_PARAM_BYTES}};
  d.workgroups_x = grid->x;
  d.workgroups_y = grid->y;
  // The groups that hold real words, which can be fewer than workgroups_x × workgroups_y when the
  // last row is only partly needed.
  d.coverage_workgroups = grid->groups;
  d.output = set.buf_b.get();
  d.readback_size = padded_n;
  d.length_mismatch = "GPU native composite readback length mismatch";
  const auto shape = [&](std::span<const std::uint8_t> mapped) -> Result<DynamicImage> {
    // The readback covers whole words. A 5 × 5 RGB image has 75 bytes, so the padding after byte
    // 75 is dropped here.
    auto out = copy_native_readback(mapped, n);
    if (!out) return fail(out.error());
    return image_utils::raw_bytes_to_image_with_empty(width, height, std::move(*out), c, false);
  };
  // Image and operand are padded_n bytes each and the mask padded_m, which makes three copies. The
  // auxiliary figure leaves out the image itself.
  return run_recorded_native_dispatch(gpu, d, shape, set,
                                      {.upload_bytes = 2 * padded_n + padded_m,
                                       .auxiliary_bytes = padded_n + padded_m,
                                       .parameter_bytes = COMPOSITE_PARAM_BYTES,
                                       .full_frame_copy_count = 3});
}

// ---- put-alpha plans ----------------------------------------------------------------------

std::optional<NativePutAlphaPlan> plan_native_rgb_put_alpha_data_dispatch(
    std::uint32_t width, std::uint32_t height, const DeviceLimits& limits) {
  const std::uint32_t max = limits.max_compute_workgroups_per_dimension;
  if (width == 0 || height == 0 || max == 0) return std::nullopt;
  const std::uint64_t p = std::uint64_t{width} * height;
  // p is tested first because the product of two 32-bit sides can be so large that 3 * p would
  // wrap in 64 bits. The second test keeps the byte count within the 32-bit word of the parameter
  // block.
  if (p >= U32_LIMIT || 3 * p >= U32_LIMIT) return std::nullopt;
  // In order: input, mask and output, each as exact length then padded length, and the workgroups
  // that pixel_groups fills in. A 5 × 5 image has p = 25, so the exact lengths are 75, 25 and 100.
  // The output is already whole words.
  NativePutAlphaPlan plan{3 * p, native_padded_size(3 * p), p, native_padded_size(p),
                          4 * p, 4 * p, 0, 0};
  // A buffer must satisfy both the binding limit and the allocation limit, so the smaller one
  // decides.
  const std::uint64_t s = std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
  if (plan.input_padded > s || plan.mask_padded > s || plan.output_len > s) return std::nullopt;
  if (!pixel_groups(width, height, max, plan)) return std::nullopt;
  return plan;
}

std::optional<NativePutAlphaPlan> plan_native_rgba_put_alpha_data_dispatch(
    std::uint32_t width, std::uint32_t height, const DeviceLimits& limits) {
  const std::uint32_t max = limits.max_compute_workgroups_per_dimension;
  if (width == 0 || height == 0 || max == 0) return std::nullopt;
  const std::uint64_t p = std::uint64_t{width} * height;
  // Only p itself goes into this road's parameter block, so 4 * p needs no 32-bit check, and below
  // this bound it cannot wrap in 64 bits.
  if (p >= U32_LIMIT) return std::nullopt;
  // Four bytes a pixel need no padding, so input_padded equals input_len. output_padded stays 0 on
  // this road, and its executor must use output_len instead.
  NativePutAlphaPlan plan{4 * p, 4 * p, p, native_padded_size(p), 4 * p, 0, 0, 0};
  const std::uint64_t s = std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
  if (4 * p > s || plan.mask_padded > s) return std::nullopt;
  if (!pixel_groups(width, height, max, plan)) return std::nullopt;
  return plan;
}

std::optional<NativePutAlphaPlan> plan_native_rgb_put_alpha_dispatch(std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     const DeviceLimits& limits) {
  const std::uint32_t max = limits.max_compute_workgroups_per_dimension;
  if (width == 0 || height == 0 || max == 0) return std::nullopt;
  const std::uint64_t p = std::uint64_t{width} * height;
  if (p >= U32_LIMIT || 3 * p >= U32_LIMIT) return std::nullopt;
  // Both mask lengths are 0, because the constant alpha travels in the parameter block.
  NativePutAlphaPlan plan{3 * p, native_padded_size(3 * p), 0, 0, 4 * p, 4 * p, 0, 0};
  const std::uint64_t s = std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
  if (plan.output_len > s || plan.input_padded > s) return std::nullopt;
  if (!pixel_groups(width, height, max, plan)) return std::nullopt;
  return plan;
}

// ---- put-alpha execution ------------------------------------------------------------------

Result<DynamicImage> execute_native_rgb_put_alpha_data(GpuInner& gpu, const DynamicImage& image,
                                                       const DynamicImage& mask,
                                                       const NativePutAlphaPlan& plan,
                                                       BufferPool& set) {
  const PutAlphaRoad& road = RGB_DATA;
  if (image.variant() != DynamicVariant::ImageRgb8 || mask.variant() != DynamicVariant::ImageLuma8)
    return fail(ZudError::internal("GPU native RGB PutAlphaData requires RGB and L storage"));
  auto dims = put_alpha_dims(image);
  if (!dims) return fail(dims.error());
  const std::uint64_t p = dims->pixel_count;
  // The output has four channels against the input's three, so its size is checked in its own
  // right: dimensions that pass with one channel may still be refused with four.
  auto out_dims = CheckedDims::create(dims->width, dims->height, 4);
  if (!out_dims) return fail(out_dims.error());
  // The plan is a separate argument and could belong to another image, so each length in it is
  // compared with the image and mask at hand before any of them sizes a buffer.
  if (mask.dimensions() != image.dimensions() || plan.input_len != 3 * p ||
      plan.input_len != image.as_bytes().size() || plan.mask_len != mask.as_bytes().size() ||
      plan.mask_len != p || out_dims->byte_len != plan.output_len ||
      plan.output_padded > 4 * std::uint64_t{set.capacity})
    return fail(native_error(road.prefix, NativeFault::Layout));
  // The casts lose nothing, because the planner refuses 3 * p at or above U32_LIMIT and the check
  // above ties the plan's input length to this p.
  const std::array<std::uint32_t, 4> block = {dims->width, dims->height,
                                              static_cast<std::uint32_t>(3 * p),
                                              static_cast<std::uint32_t>(p)};
  return run_put_alpha(gpu, road, image, &mask, block, plan, plan.output_padded, set);
}

Result<DynamicImage> execute_native_rgba_put_alpha_data(GpuInner& gpu, const DynamicImage& image,
                                                        const DynamicImage& mask,
                                                        const NativePutAlphaPlan& plan,
                                                        BufferPool& set) {
  const PutAlphaRoad& road = RGBA_DATA;
  if (image.variant() != DynamicVariant::ImageRgba8 ||
      mask.variant() != DynamicVariant::ImageLuma8)
    return fail(ZudError::internal("GPU native RGBA PutAlphaData requires RGBA and L storage"));
  auto dims = put_alpha_dims(image);
  if (!dims) return fail(dims.error());
  const std::uint64_t p = dims->pixel_count;
  if (mask.dimensions() != image.dimensions() || plan.input_len != 4 * p ||
      plan.input_len != image.as_bytes().size() || plan.mask_len != mask.as_bytes().size() ||
      plan.mask_len != p || plan.output_len > 4 * std::uint64_t{set.capacity})
    return fail(native_error(road.prefix, NativeFault::Layout));
  // The third word is the pixel count here but the input byte count on the RGB data road. The
  // fourth is filler up to 16 bytes.
  const std::array<std::uint32_t, 4> block = {dims->width, dims->height,
                                              static_cast<std::uint32_t>(p), 0};
  // output_len is passed as the readback size because this road's plan leaves output_padded at 0.
  return run_put_alpha(gpu, road, image, &mask, block, plan, plan.output_len, set);
}

Result<DynamicImage> execute_native_rgb_put_alpha(GpuInner& gpu, const DynamicImage& image,
                                                  std::uint8_t alpha,
                                                  const NativePutAlphaPlan& plan,
                                                  BufferPool& set) {
  const PutAlphaRoad& road = RGB_CONSTANT;
  if (image.variant() != DynamicVariant::ImageRgb8)
    return fail(ZudError::internal("GPU native RGB PutAlpha requires ImageRgb8 storage"));
  auto dims = put_alpha_dims(image);
  if (!dims) return fail(dims.error());
  const std::uint64_t p = dims->pixel_count;
  if (plan.input_len != 3 * p || plan.input_len != image.as_bytes().size() ||
      plan.output_len != 4 * p || plan.output_padded > 4 * std::uint64_t{set.capacity})
    return fail(native_error(road.prefix, NativeFault::Layout));
  // alpha is widened to a full word in third place, which moves the input byte count to the
  // fourth. The three put-alpha blocks are therefore not interchangeable.
  const std::array<std::uint32_t, 4> block = {dims->width, dims->height, alpha,
                                              static_cast<std::uint32_t>(3 * p)};
  return run_put_alpha(gpu, road, image, nullptr, block, plan, plan.output_padded, set);
}

// ---- the batch entry's cases ----------------------------------------------------------------

bool gpu_native_composite_candidate(const PipelineOp& op) {
  // Looks at the kind alone, so true is no promise: modes, storage and sizes are judged in
  // gpu_native_composite_offer.
  return op.is<op::CompositeModule>() || op.is<op::PutAlphaData>() || op.is<op::PutAlpha>();
}

std::optional<NativeCompositeOffer> gpu_native_composite_offer(std::span<const PipelineOp> ops,
                                                               const DynamicImage& image,
                                                               TextMode mode) {
  using Road = NativeCompositeOffer::Road;
  if (ops.size() != 1 || !gpu_native_composite_candidate(ops[0])) return std::nullopt;
  const PipelineOp& op = ops[0];
  const auto [w, h] = image.dimensions();
  const DynamicVariant storage = image.variant();
  NativeCompositeOffer offer;
  if (const auto* c = op.get_if<op::CompositeModule>()) {
    if (!c->image || !c->mask) return std::nullopt;
    auto aux = extract_auxiliary_images(op, w, h, nullptr);
    // A failed extraction yields none rather than its error, so this function never reports a
    // failure of its own.
    if (!aux || !aux->second || !aux->third) return std::nullopt;
    offer.layout = gpu_native_composite_layout(image, mode, *c->image, *aux->second, *c->mask,
                                               *aux->third, c->mask_alpha);
    if (offer.layout == 0) return std::nullopt;
    offer.road = Road::Composite;
    // The offer takes over the extracted images, which keeps them alive for the dispatch after aux
    // goes out of scope. The layout was computed above while aux still held them.
    offer.operand = std::move(aux->second);
    offer.mask = std::move(aux->third);
    return offer;
  }
  const auto typed = mode;
  // A missing tracked mode matches any mode, leaving the operation's mode and the storage to
  // decide.
  const auto mode_is = [&](Mode m) { return !mode || typed == m; };
  if (const auto* p = op.get_if<op::PutAlphaData>()) {
    const DynamicImage* mask = p->alpha.get();
    // The alpha data must be one byte a pixel and exactly the image's size, since the put-alpha
    // shaders receive a single width and height for both.
    if (mask == nullptr || mask->variant() != DynamicVariant::ImageLuma8 ||
        mask->dimensions() != image.dimensions())
      return std::nullopt;
    offer.mask = p->alpha;
    // The operation's mode, the storage and the tracked mode must all agree. RGBA storage tracked
    // as RGBa, for instance, matches neither road and ends in none.
    if (p->mode == Mode::RGB && storage == DynamicVariant::ImageRgb8 && mode_is(Mode::RGB)) {
      offer.road = Road::RgbData;
      return offer;
    }
    if (p->mode == Mode::RGBA && storage == DynamicVariant::ImageRgba8 &&
        mode_is(Mode::RGBA)) {
      offer.road = Road::RgbaData;
      return offer;
    }
    return std::nullopt;
  }
  if (const auto* p = op.get_if<op::PutAlpha>()) {
    // The constant road exists for RGB only, so a PutAlpha on RGBA falls through to none.
    if (p->mode == Mode::RGB && storage == DynamicVariant::ImageRgb8 && mode_is(Mode::RGB)) {
      offer.road = Road::RgbConstant;
      offer.alpha = p->alpha;
      return offer;
    }
  }
  return std::nullopt;
}

std::optional<Result<DynamicImage>> gpu_native_composite_put_alpha(
    GpuInner& gpu, std::span<const PipelineOp> ops, const DynamicImage& image, TextMode mode) {
  using Out = std::optional<Result<DynamicImage>>;
  using Road = NativeCompositeOffer::Road;
  auto offer = gpu_native_composite_offer(ops, image, mode);
  if (!offer) return std::nullopt;
  const auto [w, h] = image.dimensions();
  const DeviceLimits limits = gpu.device().limits();

  if (offer->road == Road::Composite) {
    const std::uint32_t layout = offer->layout;
    // The reverse of the packing in gpu_native_composite_layout. 0x03040401 gives ch = 4, mc = 4
    // and mi = 3. The top byte needs no mask after the shift.
    const std::uint32_t ch = (layout >> 8) & 0xFF, mc = (layout >> 16) & 0xFF, mi = layout >> 24;
    auto dims = CheckedDims::create(w, h, static_cast<std::uint8_t>(ch));
    if (!dims) return Out(fail(dims.error()));
    // The set is requested in four-byte units, rounded up. The 75 bytes of a 5 × 5 RGB image ask
    // for 19 units, or 76 bytes, which leaves room for the padding that execute_native_composite
    // checks for.
    return with_native_working_set(gpu, ceil_div(dims->byte_len, 4), [&](BufferPool& set) {
      return execute_native_composite(gpu, image, *offer->operand, *offer->mask, ch, mc, mi, set);
    });
  }
  std::optional<NativePutAlphaPlan> plan;
  switch (offer->road) {
    case Road::RgbData: plan = plan_native_rgb_put_alpha_data_dispatch(w, h, limits); break;
    case Road::RgbaData: plan = plan_native_rgba_put_alpha_data_dispatch(w, h, limits); break;
    // Composite has already returned, so the default can only be the constant-alpha road. The same
    // holds for the switch further down.
    default: plan = plan_native_rgb_put_alpha_dispatch(w, h, limits); break;
  }
  // No plan means a zero side or a device limit exceeded. That is answered with none, not an
  // error, so the batch is not failed by it.
  if (!plan) return std::nullopt;
  auto dims = CheckedDims::create(w, h, 1);
  if (!dims) return Out(fail(dims.error()));
  // One unit a pixel suffices: the output is 4 * p bytes, exactly 4 × capacity at this size, and
  // the input is no larger.
  return with_native_working_set(gpu, dims->pixel_count, [&](BufferPool& set) {
    switch (offer->road) {
      case Road::RgbData:
        return execute_native_rgb_put_alpha_data(gpu, image, *offer->mask, *plan, set);
      case Road::RgbaData:
        return execute_native_rgba_put_alpha_data(gpu, image, *offer->mask, *plan, set);
      default: return execute_native_rgb_put_alpha(gpu, image, offer->alpha, *plan, set);
    }
  });
}

}  // namespace quarne::compute::pool_gpu
