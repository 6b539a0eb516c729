/*
 * Pastes one image onto another in a single compute dispatch, on three paths: through an "L" mask,
 * RGB onto RGBA, and between images of one mode. A planning step decides whether a path applies
 * and sizes its buffers and grid; the execute step measures the images against that plan again
 * before it uses its numbers. The destination goes to buf_a, the source (and the mask behind it)
 * to batch_img2, the result to buf_b. stage_paste has to run before the second input is written,
 * because it provides that buffer.
 */
#include "quarne/compute/pool_gpu/native/paste.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/native/frame.h"
#include "quarne/image/image.h"
#include "quarne/image/image_mode.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;
using raster::DynamicVariant;

// Bounds the image, the source and the mask of the masked path, each by itself. With 64 RGBA
// pixels a workgroup it also caps that path at 262144 workgroups.
constexpr std::uint64_t MAX_NATIVE_PIXELS = 16'777'216;
// Twelve 32-bit words, as paste_param_words lays them out.
constexpr std::uint64_t PASTE_PARAM_BYTES = 48;

constexpr std::string_view MASKED = "GPU native masked Paste";
constexpr std::string_view RGB_TO_RGBA = "GPU native RGB-to-RGBA Paste";
constexpr std::string_view SAME_MODE = "GPU native Paste";

// The paste buffers are bound whole, so a size has to pass both the binding limit and the buffer
// limit.
std::uint64_t device_max(const DeviceLimits& l) {
  return std::min(l.max_storage_buffer_binding_size, l.max_buffer_size);
}

// The mode a batch works in: the tracked one, else the storage's own.
std::optional<Mode> working_mode(const DynamicImage& image, std::optional<Mode> mode) {
  // The tracked mode goes first because storage alone is ambiguous: ImageRgb8 holds RGB or HSV,
  // and ImageLumaA8 holds LA or PA.
  if (mode) return mode;
  return natural_storage_mode(image.variant());
}

// A lone Paste, its pasted image's mode and pixels, or none.
struct PasteInputs {
  const op::Paste* paste = nullptr;
  Mode source_mode;
  SharedDynamicImage source;
};
// A source without a known mode, or whose pixels cannot be materialized, gives none and not an
// error. The returned paste pointer points into op, so op must outlive the result; the pixels are
// held by shared ownership.
std::optional<PasteInputs> paste_inputs(const PipelineOp& op) {
  const auto* p = op.get_if<op::Paste>();
  if (p == nullptr || !p->source) return std::nullopt;
  const auto mode = p->source->mode();
  if (!mode) return std::nullopt;
  auto px = p->source->materialized_shared();
  if (!px || !*px) return std::nullopt;
  return PasteInputs{p, *mode, std::move(*px)};
}

// The box of the operation is the source's own size.
bool box_is_source(const op::Paste& p, const DynamicImage& source) {
  const auto [sw, sh] = source.dimensions();
  // The signs are tested before the casts, since a width of -1 would otherwise turn into
  // 4294967295.
  return p.width > 0 && p.height > 0 && static_cast<std::uint32_t>(p.width) == sw &&
         static_cast<std::uint32_t>(p.height) == sh;
}

// CheckedDims of the image whose stored length they match, or none.
std::optional<CheckedDims> stored_dims(const DynamicImage& image, std::uint8_t channels) {
  const auto [w, h] = image.dimensions();
  auto dims = CheckedDims::create(w, h, channels);
  if (!dims || dims->byte_len != image.as_bytes().size()) return std::nullopt;
  return *dims;
}

// One row ties a logical mode to the storage it must be in, its bytes a pixel and the shader that
// blends it, so that planning and execution cannot disagree on them.
struct MaskedCase {
  Mode mode;
  DynamicVariant storage;
  std::uint8_t channels;
  NativeShaderChoice shader;
  std::string_view label;  // bind group, encoder and pass
};
// LA and PA share storage and channel count but not a shader, so a row has to be found by mode.
// HSV reuses the RGB shader and label, as its three bytes are handled alike.
constexpr std::array<MaskedCase, 6> MASKED_CASES = {{
    {Mode::L, DynamicVariant::ImageLuma8, 1,
     {"__internal_paste_native_masked_l", "paste_native_masked_l.wgsl"},
     "gpu_native_masked_l_paste"},
    {Mode::LA, DynamicVariant::ImageLumaA8, 2,
     {"__internal_paste_native_masked_la", "paste_native_masked_la.wgsl"},
     "gpu_native_masked_la_paste"},
    {Mode::PA, DynamicVariant::ImageLumaA8, 2,
     {"__internal_paste_native_masked_pa", "paste_native_masked_pa.wgsl"},
     "gpu_native_masked_pa_paste"},
    {Mode::RGB, DynamicVariant::ImageRgb8, 3,
     {"__internal_paste_native_masked_rgb", "paste_native_masked_rgb.wgsl"},
     "gpu_native_masked_rgb_paste"},
    {Mode::HSV, DynamicVariant::ImageRgb8, 3,
     {"__internal_paste_native_masked_rgb", "paste_native_masked_rgb.wgsl"},
     "gpu_native_masked_rgb_paste"},
    {Mode::RGBA, DynamicVariant::ImageRgba8, 4,
     {"__internal_paste_native_masked_rgba", "paste_native_masked_rgba.wgsl"},
     "gpu_native_masked_rgba_paste"},
}};

// A channel count of 0 matches any row of the mode; the planner uses that because it takes the
// count from the row. Execution passes the plan's count, so a plan whose mode and channels do not
// belong together finds no row.
std::optional<MaskedCase> masked_case(Mode mode, std::uint8_t channels) {
  for (const MaskedCase& c : MASKED_CASES)
    if (c.mode == mode && (channels == 0 || c.channels == channels)) return c;
  return std::nullopt;
}

// The image and the pasted source as the plan measured them: each one's
// checked size, its stored length matching both that size and the plan.
struct PasteSizes {
  CheckedDims image;
  CheckedDims source;
};
// The execute functions fill this by position, so the order of the fields matters: swapping the
// two byte counts would still compile.
struct PlannedLengths {
  std::uint8_t image_channels;
  std::uint8_t source_channels;
  std::uint64_t image_bytes;
  std::uint64_t source_bytes;
  std::uint32_t image_pixels;
};
// A size that CheckedDims refuses returns its own error; a stored length or pixel count that
// differs from the plan returns a layout fault under the name in what. This catches a plan used
// with images other than those it was made for, before its sizes reach a copy or the shader.
Result<PasteSizes> planned_paste_sizes(std::string_view what, const DynamicImage& image,
                                       const DynamicImage& source, const PlannedLengths& plan) {
  const auto [w, h] = image.dimensions();
  const auto [sw, sh] = source.dimensions();
  auto id = CheckedDims::create(w, h, plan.image_channels);
  if (!id) return fail(id.error());
  auto sd = CheckedDims::create(sw, sh, plan.source_channels);
  if (!sd) return fail(sd.error());
  if (image.as_bytes().size() != plan.image_bytes || plan.image_bytes != id->byte_len ||
      source.as_bytes().size() != plan.source_bytes || plan.source_bytes != sd->byte_len ||
      plan.image_pixels != id->pixel_count)
    return fail(native_error(what, NativeFault::Layout));
  return PasteSizes{*id, *sd};
}

// Any count other than 1, 2 or 3 falls to RGBA, so a caller that does not mean RGBA has to bound
// the count first, as execute_native_byte_paste does.
DynamicVariant storage_for(std::uint8_t channels) {
  switch (channels) {
    case 1: return DynamicVariant::ImageLuma8;
    case 2: return DynamicVariant::ImageLumaA8;
    case 3: return DynamicVariant::ImageRgb8;
    default: return DynamicVariant::ImageRgba8;
  }
}

}  // namespace

// The words are placed by position, so the order must stay in step with the shaders' parameter
// block. Signed offsets keep their bits: -5 travels as 4294967291 and is the same word when read
// as signed. The last word is filler that brings the block to PASTE_PARAM_BYTES.
std::array<std::uint32_t, 12> paste_param_words(const PasteParams& p) {
  return {p.width,
          p.height,
          p.source_width,
          p.source_height,
          p.destination_pixels,
          p.word_count,
          static_cast<std::uint32_t>(p.paste_x),
          static_cast<std::uint32_t>(p.paste_y),
          p.mask_word_offset,
          p.workgroups_x,
          p.bytes_per_pixel,
          0};
}

// ---- masked paste ----------------------------------------------------------------------

std::optional<NativeShaderChoice> gpu_native_masked_byte_paste_shader(Mode mode,
                                                                      std::uint8_t channels) {
  // The count is passed on as given, so 0 here also accepts whatever count the mode's row has.
  const auto c = masked_case(mode, channels);
  if (!c) return std::nullopt;
  return c->shader;
}

// Admits a lone Paste with an explicit "L" mask where image and source share one mode and storage,
// then sizes the buffers and the grid. Every unmet condition returns none, so nothing here reports
// an error. The finished plan carries the source and mask pixels along with the numbers.
std::optional<NativeMaskedPastePlan> plan_native_masked_paste(std::span<const PipelineOp> ops,
                                                              const DynamicImage& image,
                                                              std::optional<Mode> mode,
                                                              const DeviceLimits& limits) {
  if (ops.size() != 1) return std::nullopt;
  const auto* p = ops[0].get_if<op::Paste>();
  // A mask taken from the source's alpha is refused here; the mask has to be an image of its own.
  if (p == nullptr || !p->mask || p->mask_from_alpha) return std::nullopt;
  const auto mask_mode = p->mask->mode();
  if (!mask_mode || *mask_mode != Mode::L) return std::nullopt;
  auto in = paste_inputs(ops[0]);
  auto mask_px = p->mask->materialized_shared();
  const auto tracked = working_mode(image, mode);
  // The source must already be in the batch's mode, since nothing on this path converts it. This
  // also refuses a batch whose mode can be neither tracked nor read from its storage.
  if (!in || !mask_px || !*mask_px || !tracked || in->source_mode != *tracked) return std::nullopt;
  const auto c = masked_case(*tracked, 0);
  const DynamicImage& source = *in->source;
  const DynamicImage& mask = **mask_px;
  if (!c || image.variant() != c->storage || source.variant() != c->storage ||
      mask.variant() != DynamicVariant::ImageLuma8)
    return std::nullopt;
  // The box, the source and the mask must have one size, so the same pixel index serves source and
  // mask with no scaling or clipping of the mask.
  if (!box_is_source(*p, source) || mask.dimensions() != source.dimensions()) return std::nullopt;
  const auto id = stored_dims(image, c->channels);
  const auto sd = stored_dims(source, c->channels);
  const auto md = stored_dims(mask, 1);
  if (!id || !sd || !md) return std::nullopt;
  if (id->pixel_count > MAX_NATIVE_PIXELS || sd->pixel_count > MAX_NATIVE_PIXELS ||
      md->pixel_count > MAX_NATIVE_PIXELS)
    return std::nullopt;

  NativeMaskedPastePlan plan;
  plan.image_bytes = id->byte_len;
  plan.source_bytes = sd->byte_len;
  plan.mask_bytes = md->byte_len;
  plan.image_buffer_size = native_padded_size(id->byte_len);
  plan.source_buffer_size = native_padded_size(sd->byte_len);
  plan.mask_buffer_size = native_padded_size(md->byte_len);
  // Source and mask share one buffer, the mask starting at the source's padded end. The device
  // limit therefore applies to their sum and not to each alone.
  plan.auxiliary_size = plan.source_buffer_size + plan.mask_buffer_size;
  const std::uint64_t most = device_max(limits);
  if (plan.image_buffer_size > most || plan.auxiliary_size > most ||
      plan.image_buffer_size + plan.auxiliary_size >= U32_LIMIT)
    return std::nullopt;
  const std::uint64_t words = plan.image_buffer_size / 4;
  if (words == 0) return std::nullopt;
  // An item is one invocation's work. For RGB it is four pixels, because 4 × 3 bytes are exactly
  // three words and no word is then shared by two invocations; for the other modes it is one word.
  // A 100 × 10 RGB image has 1000 pixels, 250 items and, at 64 a workgroup, 4 workgroups.
  const std::uint64_t items = c->channels == 3 ? ceil_div(id->pixel_count, 4) : words;
  const std::uint64_t groups = ceil_div(items, 64);
  const std::uint64_t max = limits.max_compute_workgroups_per_dimension;
  std::uint64_t gx = groups;
  std::uint64_t gy = 1;
  // Only RGBA may fold into several rows; the other modes keep one row and are refused below when
  // it is too long. With a limit of 65535 and 100000 groups, m stops at 317, since 316 would still
  // need 317 rows, and the grid is 317 × 316. The pixel bound keeps m at 512 or less, so the
  // search is short.
  if (c->channels == 4 && groups > max) {
    // The smallest near-square side that holds every group.
    std::uint64_t m = 1;
    while (ceil_div(groups, m) > m) ++m;
    // If the limit is below m, gx is cut to the limit and gy comes out above it, so the test below
    // refuses the plan.
    gx = std::min(m, max);
    gy = ceil_div(groups, gx);
  }
  if (gx == 0 || gx > max || gy > max || gx * gy >= U32_LIMIT) return std::nullopt;

  // Only the shared pointers move; the references source and mask still name the same pixels,
  // which the plan now keeps alive until it is executed.
  plan.source = std::move(in->source);
  plan.mask = std::move(*mask_px);
  plan.mode = c->mode;
  plan.offset_x = p->left;
  plan.offset_y = p->top;
  plan.image_pixels = static_cast<std::uint32_t>(id->pixel_count);
  plan.source_pixels = static_cast<std::uint32_t>(sd->pixel_count);
  plan.image_words = static_cast<std::uint32_t>(words);
  plan.workgroups_x = static_cast<std::uint32_t>(gx);
  plan.workgroups_y = static_cast<std::uint32_t>(gy);
  plan.workgroups = static_cast<std::uint32_t>(gx * gy);
  plan.channels = c->channels;
  return plan;
}

namespace {

// What every paste path does before it writes its second input: check the
// buffers against the device, make the second-input buffer, write the
// parameter block and upload the destination.
Result<void> stage_paste(GpuDevice& device, BufferPool& set, std::string_view what,
                         std::string_view input_label, std::string_view params_label,
                         const PasteParams& params, std::span<const std::uint8_t> destination,
                         std::uint64_t destination_size, std::uint64_t input_size) {
  // The destination is measured against the working set's capacity, since buf_a and buf_b belong
  // to that set. The second input has a buffer of its own and is listed apart.
  const std::uint64_t in_set[] = {destination_size};
  const std::uint64_t elsewhere[] = {input_size};
  if (auto r = check_native_buffer_limits(what, device.limits(), set.capacity, in_set, elsewhere);
      !r)
    return fail(r.error());
  // This must come before any write to batch_img2 and before the bindings are built, because both
  // use the buffer it provides.
  if (auto r = ensure_native_second_input(device, set, input_label, input_size); !r)
    return fail(r.error());
  if (auto r = write_native_params(device, set, params_label, PASTE_PARAM_BYTES,
                                   paste_param_words(params));
      !r)
    return fail(r.error());
  // Only the destination is uploaded here. The caller still has to fill the second input, whose
  // contents differ between the paths.
  return native_padded_upload(device, *set.buf_a, destination, destination_size, what);
}

// Destination, second input, output and parameters, as every paste shader binds them.
std::vector<NativeBinding> paste_bindings(const BufferPool& set, std::uint64_t destination_size,
                                          std::uint64_t input_size) {
  // The order is the binding order the shaders expect. The output is as large as the destination
  // because a paste rewrites the whole image, including the pixels outside the box.
  return {{set.buf_a.get(), destination_size},
          {set.batch_img2.buffer.get(), input_size},
          {set.buf_b.get(), destination_size},
          {set.params.buffer.get(), PASTE_PARAM_BYTES}};
}

// What differs between the two unmasked paths; both check the images
// against the plan, stage the destination, upload the source whole, dispatch
// once and read back the destination's size.
struct UnmaskedPaste {
  std::string_view what;  // the error text's subject
  std::string_view stem;  // names the buffers, bind group, encoder and pass
  std::string_view variant;
  std::string_view file;
  // Holds the images' true byte counts, while the two sizes below are the buffer sizes and may
  // include padding.
  PlannedLengths lengths;
  std::uint64_t destination_size = 0;  // bound as destination and output
  std::uint64_t source_size = 0;
  std::uint64_t upload_bytes = 0;  // what the record counts
  std::uint32_t workgroups_x = 1;
  std::uint32_t workgroups_y = 1;
};

// Runs a paste whose params hold everything but the two images' sizes.
Result<DynamicImage> run_unmasked_paste(GpuInner& gpu, const DynamicImage& image,
                                        const DynamicImage& source, const UnmaskedPaste& run,
                                        PasteParams params, BufferPool& set) {
  // The check comes first, so a plan that does not match the images fails before a buffer is made
  // or written.
  if (auto sizes = planned_paste_sizes(run.what, image, source, run.lengths); !sizes)
    return fail(sizes.error());
  // The parameters come by value, so the sizes are filled into a private copy. They are read from
  // the images themselves, which the check above has just matched to the plan.
  std::tie(params.width, params.height) = image.dimensions();
  std::tie(params.source_width, params.source_height) = source.dimensions();
  GpuDevice& device = gpu.device();
  // The stem keeps the labels of the two paths apart: "byte" gives "gpu_paste_native_byte_source"
  // for the buffer and "gpu_native_byte_paste" for the pass.
  const std::string source_label = common::format("gpu_paste_native_{}_source", run.stem);
  const std::string params_label = common::format("gpu_paste_native_{}_params", run.stem);
  const std::string label = common::format("gpu_native_{}_paste", run.stem);
  const std::string submission = common::format("{} submission", run.what);
  const std::string mismatch = common::format("{} readback length mismatch", run.what);
  if (auto r = stage_paste(device, set, run.what, source_label, params_label, params,
                           image.as_bytes(), run.destination_size, run.source_size);
      !r)
    return fail(r.error());
  // The source goes up whole, even where the offsets put part of it outside the destination; the
  // shader gets the offsets and both sizes to sort that out.
  if (auto r = native_padded_upload(device, *set.batch_img2.buffer, source.as_bytes(),
                                    run.source_size, run.what);
      !r)
    return fail(r.error());

  NativeDispatch d;
  d.label = label;
  d.variant = run.variant;
  d.shader_file = run.file;
  d.submission_step = submission;
  d.bindings = paste_bindings(set, run.destination_size, run.source_size);
  d.workgroups_x = run.workgroups_x;
  d.workgroups_y = run.workgroups_y;
  d.output = set.buf_b.get();
  d.readback_size = run.destination_size;
  d.length_mismatch = mismatch;
  // The readback covers the padded buffer, while the shaper gets the image's true byte count, so
  // that padding after the last pixel does not become part of the image.
  return run_recorded_native_dispatch(
      gpu, d,
      native_raw_shaper(params.width, params.height, run.lengths.image_bytes,
                        run.lengths.image_channels),
      set,
      {.upload_bytes = run.upload_bytes, .auxiliary_bytes = run.source_size,
       .parameter_bytes = PASTE_PARAM_BYTES, .full_frame_copy_count = 2});
}

}  // namespace

// Runs a plan from plan_native_masked_paste on the image it was made for. The plan's pointers,
// mode, storage and lengths are checked again before a buffer is touched, because they size the
// copies below and the grid.
Result<DynamicImage> execute_native_masked_byte_paste(GpuInner& gpu, const DynamicImage& image,
                                                      const NativeMaskedPastePlan& plan,
                                                      BufferPool& set) {
  // A default plan has no pixels, and the two references below must not be formed from null
  // pointers.
  if (!plan.source || !plan.mask) return fail(native_error(MASKED, NativeFault::Layout));
  const DynamicImage& source = *plan.source;
  const DynamicImage& mask = *plan.mask;
  const auto c = masked_case(plan.mode, plan.channels);
  if (!c || image.variant() != c->storage || source.variant() != c->storage ||
      mask.variant() != DynamicVariant::ImageLuma8)
    return fail(native_error(MASKED, NativeFault::StorageVariant));
  const auto [w, h] = image.dimensions();
  const auto [sw, sh] = source.dimensions();
  auto sizes = planned_paste_sizes(MASKED, image, source,
                                   {plan.channels, plan.channels, plan.image_bytes,
                                    plan.source_bytes, plan.image_pixels});
  if (!sizes) return fail(sizes.error());
  // The mask is measured with the source's dimensions at one byte a pixel; the test below then
  // makes sure that it really has those dimensions and that length.
  auto md = CheckedDims::create(sw, sh, 1);
  if (!md) return fail(md.error());
  const auto ib = image.as_bytes();
  const auto sb = source.as_bytes();
  const auto mb = mask.as_bytes();
  if (mask.dimensions() != source.dimensions() || mb.size() != plan.mask_bytes ||
      mb.size() != md->byte_len || plan.source_pixels != sizes->source.pixel_count)
    return fail(native_error(MASKED, NativeFault::Layout));
  GpuDevice& device = gpu.device();
  // The mask's offset is counted in words from the start of the shared buffer: a source that fills
  // 64 bytes puts the mask at word 16. Width and height of the mask are not sent, as they equal
  // the source's.
  const PasteParams params{.width = w,
                           .height = h,
                           .source_width = sw,
                           .source_height = sh,
                           .destination_pixels = plan.image_pixels,
                           .word_count = plan.image_words,
                           .paste_x = plan.offset_x,
                           .paste_y = plan.offset_y,
                           .mask_word_offset =
                               static_cast<std::uint32_t>(plan.source_buffer_size / 4),
                           .workgroups_x = plan.workgroups_x};
  // The second input is sized for source and mask together and provided here; the block below then
  // writes into it.
  if (auto r = stage_paste(device, set, MASKED, "gpu_paste_native_masked_source_mask",
                           "gpu_paste_native_masked_l_params", params, ib, plan.image_buffer_size,
                           plan.auxiliary_size);
      !r)
    return fail(r.error());
  // The source, then the mask from the source's padded end.
  {
    if (plan.auxiliary_size == 0) return fail(native_error(MASKED, NativeFault::UploadEmpty));
    // Tests by subtraction, because adding the two sizes could itself wrap around and pass.
    if (plan.source_buffer_size > UINT64_MAX - plan.mask_buffer_size)
      return fail(ZudError::internal("GPU native masked Paste input length overflow"));
    auto view = device.write_buffer_view(*set.batch_img2.buffer, 0, plan.auxiliary_size);
    if (!view) return fail(native_error(MASKED, NativeFault::StagingAllocation));
    auto area = view->bytes();
    // The two copies below have no bounds of their own. This makes sure that the view has the
    // planned size, that each image fits its padded part and that the two parts fill the view
    // exactly.
    if (area.size() != plan.auxiliary_size || plan.source_buffer_size < sb.size() ||
        plan.mask_buffer_size < mb.size() ||
        plan.source_buffer_size + plan.mask_buffer_size != area.size())
      return fail(native_error(MASKED, NativeFault::UploadLength));
    // The copies leave gaps where padding was added, behind the source and behind the mask.
    // Zeroing first gives those bytes a defined value.
    std::fill(area.begin(), area.end(), 0);
    std::memcpy(area.data(), sb.data(), sb.size());
    // The copy starts at the padded size and not at sb.size(), so that it lands on the word that
    // mask_word_offset names.
    std::memcpy(area.data() + plan.source_buffer_size, mb.data(), mb.size());
  }
  const auto shader = gpu_native_masked_byte_paste_shader(plan.mode, plan.channels);
  if (!shader)
    return fail(ZudError::internal("GPU native masked Paste has an unsupported logical mode"));

  NativeDispatch d;
  d.label = c->label;
  d.variant = shader->variant;
  d.shader_file = shader->file;
  d.bindings = paste_bindings(set, plan.image_buffer_size, plan.auxiliary_size);
  d.workgroups_x = plan.workgroups_x;
  d.workgroups_y = plan.workgroups_y;
  d.output = set.buf_b.get();
  // The whole padded buffer is read back; native_raw_shaper below is given plan.image_bytes, the
  // length without padding.
  d.readback_size = plan.image_buffer_size;
  d.length_mismatch = "GPU native masked Paste readback length mismatch";
  return run_recorded_native_dispatch(
      gpu, d, native_raw_shaper(w, h, plan.image_bytes, plan.channels), set,
      {.upload_bytes = plan.image_buffer_size + plan.auxiliary_size,
       .auxiliary_bytes = plan.auxiliary_size, .parameter_bytes = PASTE_PARAM_BYTES,
       .full_frame_copy_count = 3});
}

// ---- RGB onto RGBA ---------------------------------------------------------------------

std::optional<std::pair<std::int32_t, std::int32_t>> gpu_native_rgb_to_rgba_paste_layout(
    const PipelineOp& op, const DynamicImage& image, const DynamicImage& source,
    std::optional<Mode> mode) {
  // Only tests whether the path applies and hands back the offsets, left first and then top. Sizes
  // are checked for consistency here, but the device's limits are left to the plan.
  const auto* p = op.get_if<op::Paste>();
  if (p == nullptr || p->mask || !p->source) return std::nullopt;
  const auto source_mode = p->source->mode();
  // An unknown working mode is an empty optional, which compares unequal to RGBA and so is refused
  // as well.
  if (working_mode(image, mode) != Mode::RGBA || !source_mode || *source_mode != Mode::RGB)
    return std::nullopt;
  if (image.variant() != DynamicVariant::ImageRgba8 ||
      source.variant() != DynamicVariant::ImageRgb8 || !box_is_source(*p, source) ||
      !stored_dims(image, 4) || !stored_dims(source, 3))
    return std::nullopt;
  return std::pair{p->left, p->top};
}

std::optional<NativeRgbToRgbaPastePlan> plan_gpu_native_rgb_to_rgba_paste(
    std::uint32_t width, std::uint32_t height, std::uint32_t source_width,
    std::uint32_t source_height, const DeviceLimits& limits) {
  const std::uint64_t max = limits.max_compute_workgroups_per_dimension;
  // With a zero limit gx would be 0 and the division for gy would divide by it.
  if (max == 0) return std::nullopt;
  const auto dd = CheckedDims::create(width, height, 4);
  const auto sd = CheckedDims::create(source_width, source_height, 3);
  if (!dd || !sd) return std::nullopt;
  NativeRgbToRgbaPastePlan plan;
  // Four bytes a pixel end on a whole word, so the destination needs no padding and this one
  // figure is both its length and its buffer size. The source has three bytes a pixel and may need
  // some: 5 × 1 pixels are 15 bytes.
  plan.destination_bytes = dd->byte_len;
  // The source's own size: it may be larger than the destination.
  plan.source_bytes = sd->byte_len;
  plan.source_buffer_size = native_padded_size(sd->byte_len);
  plan.total_upload = plan.source_buffer_size + plan.destination_bytes;
  if (plan.source_buffer_size > device_max(limits) || plan.destination_bytes > device_max(limits))
    return std::nullopt;
  // One invocation handles one pixel, 64 a workgroup. A 5000 × 5000 destination needs 390625
  // workgroups; with a limit of 65535 the grid is 65535 × 6, the last row being only partly
  // needed.
  const std::uint64_t groups = ceil_div(dd->pixel_count, 64);
  const std::uint64_t gx = std::min(groups, max);
  const std::uint64_t gy = ceil_div(groups, gx);
  if (gy > max) return std::nullopt;
  plan.destination_pixels = static_cast<std::uint32_t>(dd->pixel_count);
  plan.workgroups_x = static_cast<std::uint32_t>(gx);
  plan.workgroups_y = static_cast<std::uint32_t>(gy);
  return plan;
}

Result<DynamicImage> execute_native_rgb_to_rgba_paste(GpuInner& gpu, const DynamicImage& image,
                                                      const DynamicImage& source,
                                                      std::int32_t offset_x, std::int32_t offset_y,
                                                      const NativeRgbToRgbaPastePlan& plan,
                                                      BufferPool& set) {
  // The layout test and the plan are separate calls, and the plan sees dimensions only, so the
  // storage is tested again before its bytes are read as RGBA and RGB.
  if (image.variant() != DynamicVariant::ImageRgba8 ||
      source.variant() != DynamicVariant::ImageRgb8)
    return fail(native_error(RGB_TO_RGBA, NativeFault::StorageVariant));
  const UnmaskedPaste run{
      .what = RGB_TO_RGBA,
      .stem = "rgb_to_rgba",
      .variant = "__internal_paste_native_rgb_to_rgba",
      .file = "paste_native_rgb_to_rgba.wgsl",
      .lengths = {4, 3, plan.destination_bytes, plan.source_bytes, plan.destination_pixels},
      .destination_size = plan.destination_bytes,
      .source_size = plan.source_buffer_size,
      .upload_bytes = plan.total_upload,
      .workgroups_x = plan.workgroups_x,
      .workgroups_y = plan.workgroups_y};
  // The image sizes are left out because run_unmasked_paste fills them in. The grid width is sent
  // here, where the grid can have several rows; the same-mode path has a single row and leaves it
  // unset.
  return run_unmasked_paste(gpu, image, source, run,
                            {.destination_pixels = plan.destination_pixels,
                             .paste_x = offset_x,
                             .paste_y = offset_y,
                             .workgroups_x = plan.workgroups_x},
                            set);
}

// ---- same-mode paste -------------------------------------------------------------------

std::optional<NativeBytePasteLayout> gpu_native_byte_paste_layout(
    const PipelineOp& op, const DynamicImage& image, const DynamicImage& source,
    std::optional<Mode> mode) {
  const auto* p = op.get_if<op::Paste>();
  if (p == nullptr || p->mask || !p->source) return std::nullopt;
  const auto tracked = working_mode(image, mode);
  const auto source_mode = p->source->mode();
  // Both modes must be known and equal. Equal storage is not enough: PA onto LA would match in
  // bytes but mix two meanings of the first one.
  if (!tracked || !source_mode || *source_mode != *tracked) return std::nullopt;
  // Narrower than the masked path: HSV, PA and RGBA are refused even when both images agree.
  if (!mode_in(tracked, {Mode::L, Mode::LA, Mode::RGB})) return std::nullopt;
  const std::uint8_t channels = mode_bands(*tracked);
  const DynamicVariant want = storage_for(channels);
  // The mode is what the image is said to hold, the variant what it really holds, so both have to
  // agree before the bytes are copied unchanged.
  if (image.variant() != want || source.variant() != want || !box_is_source(*p, source) ||
      !stored_dims(image, channels) || !stored_dims(source, channels))
    return std::nullopt;
  return NativeBytePasteLayout{p->left, p->top, channels};
}

std::optional<NativeBytePastePlan> plan_gpu_native_byte_paste(std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint32_t source_width,
                                                              std::uint32_t source_height,
                                                              std::uint8_t channels,
                                                              const DeviceLimits& limits) {
  // Four channels are refused here too, which matches the three modes that the layout test lets
  // through.
  if (channels < 1 || channels > 3) return std::nullopt;
  const auto dd = CheckedDims::create(width, height, channels);
  const auto sd = CheckedDims::create(source_width, source_height, channels);
  if (!dd || !sd) return std::nullopt;
  // These counts are handled as 32-bit words further on, so the range is settled before anything
  // is narrowed below.
  if (dd->byte_len >= U32_LIMIT || dd->pixel_count >= U32_LIMIT || sd->byte_len >= U32_LIMIT)
    return std::nullopt;
  NativeBytePastePlan plan;
  plan.destination_bytes = dd->byte_len;
  plan.source_bytes = sd->byte_len;
  plan.destination_buffer_size = native_padded_size(dd->byte_len);
  plan.source_buffer_size = native_padded_size(sd->byte_len);
  if (plan.destination_buffer_size > device_max(limits) ||
      plan.source_buffer_size > device_max(limits))
    return std::nullopt;
  const std::uint64_t words = plan.destination_buffer_size / 4;
  // One invocation writes one word, 64 a workgroup, whatever the channel count. A 1000 × 1000 RGB
  // image has 3000000 bytes, 750000 words and 11719 workgroups. The grid is a single row, so a
  // count above the limit refuses the plan and is not folded.
  const std::uint64_t groups = ceil_div(words, 64);
  if (words == 0 || groups > limits.max_compute_workgroups_per_dimension) return std::nullopt;
  plan.destination_pixels = static_cast<std::uint32_t>(dd->pixel_count);
  plan.word_count = static_cast<std::uint32_t>(words);
  plan.workgroups = static_cast<std::uint32_t>(groups);
  plan.channels = channels;
  return plan;
}

Result<DynamicImage> execute_native_byte_paste(GpuInner& gpu, const DynamicImage& image,
                                               const DynamicImage& source, std::int32_t offset_x,
                                               std::int32_t offset_y,
                                               const NativeBytePastePlan& plan, BufferPool& set) {
  // The channel range is tested first because storage_for answers 0 or 5 with RGBA, and a bad plan
  // could then pass with RGBA images.
  if (plan.channels < 1 || plan.channels > 3 || image.variant() != storage_for(plan.channels) ||
      source.variant() != storage_for(plan.channels))
    return fail(native_error(SAME_MODE, NativeFault::StorageVariant));
  // The lengths hold the true byte counts for the check against the images, the sizes the padded
  // ones for the buffers. workgroups_y stays at its default of 1.
  const UnmaskedPaste run{.what = SAME_MODE,
                          .stem = "byte",
                          .variant = "__internal_paste_native_bytes",
                          .file = "paste_native_bytes.wgsl",
                          .lengths = {plan.channels, plan.channels, plan.destination_bytes,
                                      plan.source_bytes, plan.destination_pixels},
                          .destination_size = plan.destination_buffer_size,
                          .source_size = plan.source_buffer_size,
                          .upload_bytes = plan.destination_buffer_size,
                          .workgroups_x = plan.workgroups};
  // bytes_per_pixel is what lets one shader serve L, LA and RGB; the masked path has a shader for
  // each layout and does not set it.
  return run_unmasked_paste(gpu, image, source, run,
                            {.destination_pixels = plan.destination_pixels,
                             .word_count = plan.word_count,
                             .paste_x = offset_x,
                             .paste_y = offset_y,
                             .bytes_per_pixel = plan.channels},
                            set);
}

}  // namespace quarne::compute::pool_gpu
