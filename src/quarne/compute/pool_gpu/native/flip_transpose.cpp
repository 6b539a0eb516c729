/*
 * Runs a batch of exactly one flip, mirror or transpose as a single compute dispatch and reads the
 * result back as an image. gpu_native_flip_transpose picks a path from the operation, storage and
 * mode, checks it against the device limits, and runs an executor inside a working set whose
 * capacity is counted in 32-bit words. One- and two-byte pixels go through the row flip, while RGB
 * and RGBA flips and RGB mirrors are rewritten as transposes. Both executors write into buf_b; the
 * input is buf_a, or a mapped buffer for transposes on devices that allow it. The outcome holds a
 * result or error, a refusal text, or neither when no case applied.
 */
#include "quarne/compute/pool_gpu/native/flip_transpose.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/native/frame.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;
using raster::DynamicVariant;

// Cap on the padded frame in 32-bit words, 64 MiB in bytes, applied on top of the device's own
// buffer limits.
constexpr std::uint64_t MAX_FLIP_WORDS = 16'777'216;

constexpr std::string_view FLIP = "GPU native Flip";
constexpr std::string_view TRANSPOSE = "GPU native transpose";
constexpr std::string_view MAPPED_UPLOAD_STEP = "GPU native transpose upload";
// The parameter sizes must match the blocks the executors build: four 32-bit words for the flip,
// eight for the transpose.
constexpr std::uint64_t FLIP_PARAM_BYTES = 16;
constexpr std::uint64_t TRANSPOSE_PARAM_BYTES = 32;

// True for the four methods whose output is as wide as the source is high. The transpose executor
// swaps its output dimensions on this answer, and only these methods may use the tiled RGB shader.
bool swaps_axes(TransposeMethod m) {
  return m == TransposeMethod::Rotate90 || m == TransposeMethod::Rotate270 ||
         m == TransposeMethod::Transpose || m == TransposeMethod::Transverse;
}

// The texts are indexed by the class from gpu_native_flip_format, so their order must follow its
// return values 0 to 6.
std::string_view flip_refusal(std::uint8_t layout_class) {
  constexpr std::array<std::string_view, 7> REASONS = {
      "native byte Flip exceeds adapter or shader limits",
      "native L Flip exceeds adapter or shader limits",
      "native palette-index Flip exceeds adapter or shader limits",
      "native LA Flip exceeds adapter or shader limits",
      "native PA Flip exceeds adapter or shader limits",
      "native RGB Flip exceeds adapter or shader limits",
      "native RGBA Flip exceeds adapter or shader limits",
  };
  // The clamp keeps the lookup inside the table: a class above 6 gets the RGBA text.
  return REASONS[std::min<std::size_t>(layout_class, 6)];
}

}  // namespace

// Sorts a lone Flip into a layout class: 0 to 4 are the one- and two-byte layouts of the row flip,
// 5 is RGB and 6 is RGBA. Without a mode the storage alone decides, so Luma8 becomes 1. A mode
// that does not belong to the storage gives NATIVE_FLIP_NONE: Luma8 with P is 2, but Rgb8 with HSV
// is none.
std::uint8_t gpu_native_flip_format(std::span<const PipelineOp> ops, DynamicVariant storage,
                                    std::optional<Mode> mode) {
  if (ops.size() != 1 || !ops[0].is<op::Flip>()) return NATIVE_FLIP_NONE;
  const auto m = mode;
  switch (storage) {
    case DynamicVariant::ImageLuma8:
      if (!mode || m == Mode::L) return 1;
      if (m == Mode::One) return 0;
      if (m == Mode::P) return 2;
      return NATIVE_FLIP_NONE;
    case DynamicVariant::ImageLumaA8:
      if (!mode || m == Mode::LA) return 3;
      if (m == Mode::PA) return 4;
      return NATIVE_FLIP_NONE;
    case DynamicVariant::ImageRgb8: return !mode || m == Mode::RGB ? 5 : NATIVE_FLIP_NONE;
    case DynamicVariant::ImageRgba8: return !mode || m == Mode::RGBA ? 6 : NATIVE_FLIP_NONE;
    default: return NATIVE_FLIP_NONE;
  }
}

// Pads each row to whole words, so that a row flip can move words without splitting one between
// two rows. A 5 × 3 image of two-byte pixels has rows of 10 bytes, padded to 3 words, which makes
// 9 words and a padded size of 36 bytes. Returns none for an empty image or when a limit is
// exceeded.
std::optional<NativeFlipPlan> plan_native_byte_flip_dispatch(std::uint32_t width,
                                                             std::uint32_t height,
                                                             std::uint8_t bytes_per_pixel,
                                                             const DeviceLimits& limits) {
  const std::uint64_t max = limits.max_compute_workgroups_per_dimension;
  if (width == 0 || height == 0 || max == 0) return std::nullopt;
  auto dims = CheckedDims::create(width, height, bytes_per_pixel);
  if (!dims) return std::nullopt;
  NativeFlipPlan p;
  p.row_bytes = std::uint64_t{width} * bytes_per_pixel;
  if (p.row_bytes >= U32_LIMIT || dims->byte_len >= U32_LIMIT) return std::nullopt;
  const std::uint64_t words_per_row = ceil_div(p.row_bytes, 4);
  const std::uint64_t total = words_per_row * height;
  p.padded_size = total * 4;
  if (p.padded_size > limits.max_buffer_size || total == 0 || total > MAX_FLIP_WORDS ||
      p.padded_size > limits.max_storage_buffer_binding_size)
    return std::nullopt;
  // The grid is sized at 64 words to a workgroup and folded into rows, since one dimension may
  // hold at most max groups. For 175,700 words and a limit of 1,000 there are 2,746 groups, so x
  // is 1,000 and y is 3. total is not zero here, so x is at least 1 and the division is defined.
  const std::uint64_t groups = ceil_div(total, 64);
  const std::uint64_t x = std::min(max, groups);
  const std::uint64_t y = ceil_div(groups, x);
  if (y > max) return std::nullopt;
  // These casts lose nothing: both word counts are at most MAX_FLIP_WORDS, and x and y are at most
  // the device limit.
  p.words_per_row = static_cast<std::uint32_t>(words_per_row);
  p.total_words = static_cast<std::uint32_t>(total);
  p.workgroups_x = static_cast<std::uint32_t>(x);
  p.workgroups_y = static_cast<std::uint32_t>(y);
  return p;
}

// Sizes tightly packed RGB for a linear dispatch of 512 pixels to a workgroup. A 5 × 3 image has
// 15 pixels, so 45 bytes padded to 48 and one group. The groups are not folded into a second
// dimension, so a limit of 65,535 admits at most 33,553,920 pixels. The tiled shader takes its
// sizes from this layout too and is therefore held to the same bound.
std::optional<PackedRgbTransposeLayout> packed_rgb_transpose_layout(std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint32_t max_workgroups) {
  if (width == 0 || height == 0 || !CheckedDims::create(width, height, 3)) return std::nullopt;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t groups = ceil_div(pixels, 512);
  if (groups > max_workgroups) return std::nullopt;
  // Three bytes a pixel stay below 2^32 under the pixel limit.
  const auto rgb = static_cast<std::uint32_t>(3 * pixels);
  return PackedRgbTransposeLayout{rgb, (rgb + 3u) & ~3u, static_cast<std::uint32_t>(groups)};
}

// RGBA transposes are taken here only with a mapped upload; without one they are left to the
// caller, unlike RGBA flips, which also run with a pooled upload.
bool mapped_rgba_transpose_is_supported(std::span<const PipelineOp> ops, DynamicVariant storage,
                                        std::optional<Mode> mode, bool mapped) {
  return mapped && ops.size() == 1 && ops[0].is<op::Transpose>() &&
         (!mode || mode == Mode::RGBA) && storage == DynamicVariant::ImageRgba8;
}

// Takes the output dimensions, after any axis swap. An output width divisible by four makes each
// packed RGB row end on a word boundary: 8 pixels are 24 bytes or 6 words, while 6 pixels are 18
// bytes and would share a word with the next row.
bool native_rgb_transpose_is_tiled(TransposeMethod method, std::uint32_t out_w,
                                   std::uint32_t out_h, std::uint32_t max_workgroups) {
  return swaps_axes(method) && out_w != 0 && out_w % 4 == 0 && out_h != 0 &&
         ceil_div(out_w, 16) <= max_workgroups && ceil_div(out_h, 16) <= max_workgroups;
}

// ---- the row flip ---------------------------------------------------------------------

Result<DynamicImage> execute_native_byte_flip(GpuInner& gpu, const DynamicImage& image,
                                              std::uint8_t layout_class,
                                              const NativeFlipPlan& plan, BufferPool& set) {
  // Valid for classes 0 to 4 only, because RGB and RGBA flips go through the transpose executor
  // instead.
  const std::uint8_t bpp = layout_class <= 2 ? 1 : 2;
  const auto [width, height] = image.dimensions();
  auto dims = CheckedDims::create(width, height, bpp);
  if (!dims) return fail(dims.error());
  const std::uint64_t stride = std::uint64_t{plan.words_per_row} * 4;
  // Tested by division so that the check cannot overflow itself; the product below is then exact.
  if (stride != 0 && height > UINT64_MAX / stride)
    return fail(ZudError::value("GPU native Flip transfer is too large"));
  const std::uint64_t transfer = stride * height;

  GpuDevice& device = gpu.device();
  const DeviceLimits limits = device.limits();
  const auto bytes = image.as_bytes();
  const std::uint64_t row_bytes = std::uint64_t{width} * bpp;
  const std::uint64_t max = limits.max_compute_workgroups_per_dimension;
  // The plan was made separately from this image and working set, and the copies below trust its
  // offsets, so every size is matched again first. The set's capacity is in words, hence the
  // factor of 4.
  const bool layout_ok =
      bytes.size() == dims->byte_len && bytes.size() == row_bytes * height &&
      plan.row_bytes == row_bytes && stride >= row_bytes && plan.padded_size == transfer &&
      std::uint64_t{plan.total_words} * 4 == transfer && plan.workgroups_x <= max &&
      plan.workgroups_y <= max && transfer <= 4 * std::uint64_t{set.capacity} &&
      transfer <= limits.max_storage_buffer_binding_size && transfer <= limits.max_buffer_size;
  if (!layout_ok)
    return fail(ZudError::internal("GPU native Flip does not match its checked row layout"));

  const std::array<std::uint32_t, 4> block = {height, plan.words_per_row, plan.total_words,
                                              plan.workgroups_x};
  if (auto r = write_native_params(device, set, "gpu_native_flip_params", FLIP_PARAM_BYTES, block); !r)
    return fail(r.error());

  // Rows padded to whole words, the padding zeroed.
  if (transfer == 0) return fail(ZudError::value("GPU native Flip input is empty"));
  {
    // The view is scoped so that it is destroyed before the dispatch is set up.
    auto view = device.write_buffer_view(*set.buf_a, 0, transfer);
    if (!view) return fail(ZudError::internal("GPU native Flip staging allocation failed"));
    auto area = view->bytes();
    if (area.size() != transfer) return fail(native_error(FLIP, NativeFault::UploadLength));
    std::fill(area.begin(), area.end(), 0);
    // Rows that already fill whole words have no padding, so the frame goes over in one copy.
    if (row_bytes == stride) {
      std::memcpy(area.data(), bytes.data(), bytes.size());
    } else {
      // Source rows are tight and target rows are padded: with 10-byte rows and a stride of 12,
      // row 1 is read at byte 10 and written at byte 12.
      for (std::uint64_t y = 0; y < height; ++y)
        std::memcpy(area.data() + y * stride, bytes.data() + y * row_bytes, row_bytes);
    }
  }

  NativeDispatch d;
  d.label = "gpu_native_byte_flip";
  d.variant = "__internal_flip_native_byte_rows";
  d.shader_file = "flip_native_byte_rows.wgsl";
  d.submission_step = "GPU native Flip submission";
  d.bindings = {{set.buf_a.get(), transfer},
                {set.buf_b.get(), transfer},
                {set.params.buffer.get(), FLIP_PARAM_BYTES}};
  d.workgroups_x = plan.workgroups_x;
  d.workgroups_y = plan.workgroups_y;
  d.output = set.buf_b.get();
  d.readback_size = plan.padded_size;
  d.length_mismatch = "GPU native Flip readback length mismatch";
  const std::uint64_t byte_len = dims->byte_len;
  // Undoes the padding while the readback is mapped, copying row_bytes from the start of each
  // stride into a tight buffer.
  auto run = run_native_dispatch(gpu, d, [&](std::span<const std::uint8_t> mapped)
                                             -> Result<DynamicImage> {
    auto out = raster::zeroed_bytes(static_cast<std::size_t>(byte_len));
    if (!out) return fail(out.error());
    std::uint64_t kept = 0;
    // The bound on mapped.size() stops before a short readback is overrun; the missing rows then
    // show up as kept differing from byte_len, which is an error.
    for (std::uint64_t y = 0; y < height && (y + 1) * stride <= mapped.size(); ++y) {
      std::memcpy(out->data() + kept, mapped.data() + y * stride, row_bytes);
      kept += row_bytes;
    }
    if (kept != byte_len)
      return fail(ZudError::internal("GPU native Flip omitted a source row"));
    record_pipeline_allocation(byte_len);
    return image_utils::raw_bytes_to_image_with_empty(width, height, std::move(*out), bpp, false);
  });
  if (!run) return fail(run.error());

  NativeResourceRecord rec;
  rec.upload_bytes = transfer;
  rec.readback_bytes = transfer;
  rec.parameter_bytes = FLIP_PARAM_BYTES;
  rec.retained_cache_bytes = set.retained_bytes();
  // Three copies is the highest count; a mappable primary saves one and an unstaged readback saves
  // another, so the count ranges from 1 to 3.
  rec.full_frame_copy_count = 3 - (gpu.mappable_primary() ? 1 : 0) - (run->staged ? 0 : 1);
  record_native_path_telemetry(rec);
  return quarne::image::preserve_mode(image.variant(), std::move(run->image));
}

// ---- transposes ------------------------------------------------------------------------

Result<void> upload_native_transpose_mapped(GpuInner& gpu, std::span<const std::uint8_t> source,
                                            std::uint64_t byte_count, std::uint64_t padded_size,
                                            BufferPool& set) {
  // Writes the source straight into a buffer that the shader will read, in place of the upload to
  // buf_a. It depends on the device allowing one buffer to be both mapped for writing and bound as
  // storage, so other devices are turned away before anything is created.
  if (!gpu.mappable_primary())
    return fail(ZudError::internal(
        "GPU mapped transpose upload requires supported shared Metal storage"));
  // padded_size must be the padded length of exactly this source, as it sizes both the mapped
  // range and the zero fill below.
  if (source.size() != byte_count || padded_size > 4 * std::uint64_t{set.capacity} ||
      native_padded_size(byte_count) != padded_size)
    return fail(ZudError::internal("GPU mapped transpose upload does not fit its checked working set"));
  // At least one word, so that no zero-sized buffer is requested.
  const std::uint64_t size = std::max<std::uint64_t>(padded_size, 4);
  GpuDevice& device = gpu.device();
  // The buffer stays in the working set and is reused while it is large enough. It is replaced
  // only after a larger one was created, so a failed creation leaves the old buffer and its
  // recorded size in step.
  if (!set.mapped_upload || set.mapped_upload_size < size) {
    BufferPtr b =
        device.create_buffer("gpu_mapped_transpose_input", size, USAGE_STORAGE | USAGE_MAP_WRITE);
    if (!b)
      return fail(ZudError::value(common::format(
          "GPU buffer creation failed: \"gpu_mapped_transpose_input\" of {} bytes", size)));
    set.mapped_upload = std::move(b);
    set.mapped_upload_size = size;
  }
  GpuBuffer& buffer = *set.mapped_upload;
  // An empty range is refused by the wait rather than reaching the layer.
  if (auto r = gpu.wait_for_buffer_mapping(padded_size, buffer, MapMode::Write, MAPPED_UPLOAD_STEP);
      !r)
    return fail(r.error());
  auto area = device.mapped_write_view(buffer, padded_size);
  // Checked before the copy, which would otherwise write past a short view. The buffer is unmapped
  // on this exit as well, because the set keeps it for later uploads.
  if (area.size() != padded_size) {
    device.unmap(buffer);
    return fail(
        ZudError::internal("GPU mapped transpose upload has an unexpected byte length"));
  }
  std::memcpy(area.data(), source.data(), source.size());
  // A reused buffer can still hold bytes of an earlier image, so the padding is cleared on every
  // upload.
  std::fill(area.begin() + static_cast<std::ptrdiff_t>(source.size()), area.end(), 0);
  // Must come before the dispatch, which binds this buffer as its input.
  device.unmap(buffer);
  return {};
}

// Runs one transpose for either pixel layout: a source with an rgb layout must be Rgb8, one
// without must be Rgba8. It chooses the shader and grid, uploads by one of three routes,
// dispatches into buf_b and rebuilds an image of the same variant. The working set must already be
// large enough, since a shortfall is an error here.
Result<DynamicImage> execute_native_transpose_with_upload(GpuInner& gpu,
                                                          const PipelineOp& transpose,
                                                          const NativeTransposeSource& source,
                                                          BufferPool& set, bool mapped) {
  const auto* t = transpose.get_if<op::Transpose>();
  if (t == nullptr || source.image == nullptr)
    return fail(ZudError::internal("GPU native dispatch requires one transpose"));
  const DynamicImage& image = *source.image;
  const bool rgb = source.rgb.has_value();
  const DynamicVariant want = rgb ? DynamicVariant::ImageRgb8 : DynamicVariant::ImageRgba8;
  if (image.variant() != want) return fail(native_error(TRANSPOSE, NativeFault::StorageVariant));
  // Everything below works in output dimensions: a 640 × 480 source under Rotate90 becomes 480 ×
  // 640.
  auto [out_w, out_h] = image.dimensions();
  if (swaps_axes(t->method)) std::swap(out_w, out_h);
  const std::uint8_t bpp = rgb ? 3 : 4;
  auto dims = CheckedDims::create(out_w, out_h, bpp);
  if (!dims) return fail(dims.error());
  const auto bytes = image.as_bytes();
  // A transpose only moves pixels, so the output needs exactly as many bytes as the source holds.
  if (dims->byte_len != bytes.size())
    return fail(ZudError::internal("GPU native transpose output differs from its checked source size"));
  if (rgb && dims->byte_len != source.rgb->rgb_bytes)
    return fail(ZudError::internal("GPU packed RGB output differs from its checked transfer size"));

  GpuDevice& device = gpu.device();
  const DeviceLimits limits = device.limits();
  const std::uint32_t max = limits.max_compute_workgroups_per_dimension;
  NativeDispatch d;
  std::uint64_t input_size = dims->byte_len;
  // The third parameter word: RGBA keeps 3, and both RGB shaders get 2.
  std::uint32_t mode = 3;
  // Default grid of 16 × 16 output pixels to a workgroup, used by the RGBA and tiled RGB shaders;
  // 480 × 640 gives 30 × 40.
  d.workgroups_x = static_cast<std::uint32_t>(std::min<std::uint64_t>(ceil_div(out_w, 16), UINT32_MAX));
  d.workgroups_y = static_cast<std::uint32_t>(std::min<std::uint64_t>(ceil_div(out_h, 16), UINT32_MAX));
  if (!rgb) {
    d.variant = "Transpose";
    d.shader_file = "transpose.wgsl";
  } else if (native_rgb_transpose_is_tiled(t->method, out_w, out_h, max)) {
    d.variant = "__internal_transpose_rgb_tiled";
    d.shader_file = "transpose_rgb_tiled.wgsl";
    mode = 2;
    input_size = source.rgb->padded_size;
  } else {
    d.variant = "__internal_transpose_rgb";
    d.shader_file = "transpose_rgb.wgsl";
    // The linear RGB shader is counted in runs of 512 pixels, so the tile grid is replaced by a
    // single row of groups.
    d.workgroups_x = source.rgb->workgroups;
    d.workgroups_y = 1;
    mode = 2;
    input_size = source.rgb->padded_size;
  }
  if (d.workgroups_x > max || d.workgroups_y > max || d.workgroups_x == 0)
    return fail(native_error(TRANSPOSE, NativeFault::WorkgroupLimit));
  // input_size is used for the input binding, the output binding and the readback, so this one
  // check covers them all.
  if (input_size < dims->byte_len || input_size > 4 * std::uint64_t{set.capacity} ||
      input_size > limits.max_storage_buffer_binding_size || input_size > limits.max_buffer_size)
    return fail(native_error(TRANSPOSE, NativeFault::BufferLimits));

  // The first word carries the method to the shader; an empty list is caught here because words[0]
  // is read next.
  const auto words = gpu_op_params(transpose);
  if (words.empty())
    return fail(ZudError::internal("GPU transpose is missing its method parameter"));
  const std::array<std::uint32_t, 8> block = {out_w, out_h, mode, 0, words[0], 0, 0, 0};
  if (mapped) {
    if (auto r = upload_native_transpose_mapped(gpu, bytes, dims->byte_len, input_size, set); !r)
      return fail(r.error());
  } else if (rgb) {
    if (auto r = set.upload_packed_rgb(device, bytes, source.rgb->rgb_bytes, input_size); !r)
      return fail(r.error());
  } else {
    const auto* rgba = image.get_if<raster::Rgba8Buffer>();
    if (rgba == nullptr) return fail(native_error(TRANSPOSE, NativeFault::StorageVariant));
    if (auto r = set.upload_rgba(device, *rgba); !r) return fail(r.error());
  }
  if (auto r = write_native_params(device, set, "gpu_batch_params", TRANSPOSE_PARAM_BYTES, block); !r)
    return fail(r.error());

  // buf_a is the input only after a pooled upload. The mapped route leaves it untouched, so
  // binding it then would feed the shader stale pixels.
  GpuBuffer* input = set.buf_a.get();
  if (mapped) {
    if (!set.mapped_upload)
      return fail(ZudError::internal("GPU mapped transpose upload left no input buffer"));
    input = set.mapped_upload.get();
  }
  d.label = "gpu_native_transpose";
  d.submission_step = "GPU native transpose submission";
  d.bindings = {{input, input_size},
                {set.buf_b.get(), input_size},
                {set.params.buffer.get(), TRANSPOSE_PARAM_BYTES}};
  d.output = set.buf_b.get();
  // The padded size is read back, and the callback keeps just byte_len bytes: 45 of 48 for a 5 × 3
  // RGB image.
  d.readback_size = input_size;
  d.length_mismatch = "GPU native transpose readback has an unexpected byte length";
  const std::uint64_t byte_len = dims->byte_len;
  auto run = run_native_dispatch(gpu, d, [&](std::span<const std::uint8_t> view)
                                             -> Result<DynamicImage> {
    auto out = copy_native_readback(view, byte_len);
    if (!out) return fail(out.error());
    const std::uint64_t need = std::uint64_t{out_w} * bpp * out_h;
    if (need > out->size())
      return fail(ZudError::internal("bad native transpose readback shape"));
    if (rgb) {
      auto b = raster::Rgb8Buffer::from_raw(out_w, out_h, std::move(*out));
      if (!b) return fail(ZudError::internal("bad native transpose readback shape"));
      return DynamicImage(std::move(*b));
    }
    auto b = raster::Rgba8Buffer::from_raw(out_w, out_h, std::move(*out));
    if (!b) return fail(ZudError::internal("bad native transpose readback shape"));
    return DynamicImage(std::move(*b));
  });
  if (!run) return fail(run.error());

  NativeResourceRecord rec;
  rec.upload_bytes = input_size;
  rec.readback_bytes = input_size;
  rec.parameter_bytes = TRANSPOSE_PARAM_BYTES;
  rec.retained_cache_bytes = set.retained_bytes();
  // A mapped upload and an unstaged readback each save one full-frame copy, so the count runs from
  // 0 to 2.
  rec.full_frame_copy_count = (mapped ? 0 : 1) + (run->staged ? 1 : 0);
  record_native_path_telemetry(rec);
  return std::move(run->image);
}

// ---- the batch entry's cases --------------------------------------------------------------

bool gpu_native_flip_transpose_candidate(const PipelineOp& op) {
  // Looks at the kind only, so a candidate may still match no case below; a mirror of an RGBA
  // image is one example.
  return op.is<op::Flip>() || op.is<op::Mirror>() || op.is<op::Transpose>();
}

// Tries the cases in order, flips first. Flips that exceed a limit return a refusal text, whereas
// mirrors and transposes that do not fit return an empty outcome.
NativeGeometryOutcome gpu_native_flip_transpose(GpuInner& gpu, std::span<const PipelineOp> ops,
                                                const DynamicImage& image,
                                                std::optional<Mode> mode) {
  NativeGeometryOutcome out;
  if (ops.size() != 1 || !gpu_native_flip_transpose_candidate(ops[0])) return out;
  const DeviceLimits limits = gpu.device().limits();
  const std::uint32_t max = limits.max_compute_workgroups_per_dimension;
  const DynamicVariant storage = image.variant();
  const auto [w, h] = image.dimensions();
  const bool mapped = gpu.mappable_primary();

  // Shared tail of the RGB and RGBA cases. capacity is in words and must cover the padded frame,
  // or the executor reports a buffer limit error.
  auto transpose = [&](const PipelineOp& op, std::optional<PackedRgbTransposeLayout> rgb,
                       std::uint64_t capacity, bool use_mapped) {
    NativeGeometryOutcome ran;
    ran.result = with_native_working_set(gpu, capacity, [&](BufferPool& set) {
      return execute_native_transpose_with_upload(gpu, op, {&image, rgb}, set, use_mapped);
    });
    return ran;
  };

  const std::uint8_t layout_class = gpu_native_flip_format(ops, storage, mode);
  // NATIVE_FLIP_NONE has to lie above 6, so that mirrors, transposes and unmatched flips pass by
  // the three class tests.
  if (layout_class <= 4) {
    const std::uint8_t bpp = layout_class <= 2 ? 1 : 2;
    // Dimensions that fail the check are an error and end the batch in out.result; only a failed
    // plan becomes a refusal.
    if (auto dims = CheckedDims::create(w, h, bpp); !dims) {
      out.result = fail(dims.error());
      return out;
    }
    const auto plan = plan_native_byte_flip_dispatch(w, h, bpp, limits);
    if (!plan) {
      out.refusal = std::string(flip_refusal(layout_class));
      return out;
    }
    out.result = with_native_working_set(gpu, plan->total_words, [&](BufferPool& set) {
      return execute_native_byte_flip(gpu, image, layout_class, *plan, set);
    });
    return out;
  }
  // Reverses the order of the rows, as Flip does. It does not swap the axes, so an RGB flip uses
  // the linear shader and never the tiled one.
  const PipelineOp flip_top_bottom(op::Transpose{TransposeMethod::FlipTopBottom});
  if (layout_class == 5) {
    const auto layout = packed_rgb_transpose_layout(w, h, max);
    if (!layout) {
      out.refusal = std::string(flip_refusal(5));
      return out;
    }
    // padded_size is a multiple of four, so the division is exact: 48 bytes need 12 words.
    return transpose(flip_top_bottom, layout, layout->padded_size / 4, mapped);
  }
  if (layout_class == 6) {
    auto dims = CheckedDims::create(w, h, 4);
    if (!dims) {
      out.result = fail(dims.error());
      return out;
    }
    // The executor tests these limits again but reports them as errors, so they are checked here
    // first to give a refusal instead.
    if (dims->byte_len > limits.max_storage_buffer_binding_size ||
        dims->byte_len > limits.max_buffer_size || ceil_div(w, 16) > max ||
        ceil_div(h, 16) > max) {
      out.refusal = std::string(flip_refusal(6));
      return out;
    }
    // One RGBA pixel is one word, so the pixel count is the capacity.
    return transpose(flip_top_bottom, std::nullopt, dims->pixel_count, mapped);
  }
  const PipelineOp& op = ops[0];
  const auto m = mode;
  // A mirror is a FlipLeftRight transpose. HSV is not admitted here, though the transpose case
  // below does accept it.
  if (op.is<op::Mirror>() && storage == DynamicVariant::ImageRgb8 && (!mode || m == Mode::RGB)) {
    if (const auto layout = packed_rgb_transpose_layout(w, h, max))
      return transpose(PipelineOp(op::Transpose{TransposeMethod::FlipLeftRight}), layout,
                       layout->padded_size / 4, mapped);
  }
  // HSV shares the three-byte storage, and moving whole pixels does not depend on what the
  // channels mean.
  if (op.is<op::Transpose>() && storage == DynamicVariant::ImageRgb8 &&
      (!mode || mode_in(m, {Mode::RGB, Mode::HSV}))) {
    if (const auto layout = packed_rgb_transpose_layout(w, h, max))
      return transpose(op, layout, std::uint64_t{w} * h, mapped);
  }
  // The test already requires a mappable primary, so the mapped upload is passed as a plain true.
  if (mapped_rgba_transpose_is_supported(ops, storage, mode, mapped))
    return transpose(op, std::nullopt, std::uint64_t{w} * h, true);
  return out;
}

}  // namespace quarne::compute::pool_gpu
