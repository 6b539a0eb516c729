#include "quarne/compute/pool_gpu/single_chunk.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/affine_exactness.h"
#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/layout_facts.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/pool_gpu/tiled_f_road.h"
#include "quarne/compute/pool_gpu/transform_exactness.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/resample/filters.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicVariant;

constexpr std::uint32_t WORKGROUP_SIDE = 16;

// The storage each mode must come with. The four native modes are always
// admitted; a logical mode reaches the road only after the logical-mode
// admission proved the batch on it, and travels as its storage's transport
// (16-bit grey words for the "I;16" family).
struct AdmittedMode {
  Mode mode;
  DynamicVariant storage;
};
constexpr AdmittedMode ADMITTED[] = {{Mode::L, DynamicVariant::ImageLuma8},
                                     {Mode::LA, DynamicVariant::ImageLumaA8},
                                     {Mode::RGB, DynamicVariant::ImageRgb8},
                                     {Mode::RGBA, DynamicVariant::ImageRgba8}};
constexpr AdmittedMode LOGICAL[] = {
    {Mode::One, DynamicVariant::ImageLuma8},   {Mode::P, DynamicVariant::ImageLuma8},
    {Mode::La, DynamicVariant::ImageLumaA8},   {Mode::PA, DynamicVariant::ImageLumaA8},
    {Mode::HSV, DynamicVariant::ImageRgb8},    {Mode::YCbCr, DynamicVariant::ImageRgb8},
    {Mode::LAB, DynamicVariant::ImageRgb8},    {Mode::RGBa, DynamicVariant::ImageRgba8},
    {Mode::RGBX, DynamicVariant::ImageRgba8},  {Mode::CMYK, DynamicVariant::ImageRgba8},
    {Mode::I, DynamicVariant::ImageRgba8},     {Mode::F, DynamicVariant::ImageRgba8},
    {Mode::I16, DynamicVariant::ImageLuma16},  {Mode::I16L, DynamicVariant::ImageLuma16},
    {Mode::I16B, DynamicVariant::ImageLuma16}, {Mode::I16N, DynamicVariant::ImageLuma16}};

bool admitted_mode(DynamicVariant storage, const ModeText& mode) {
  for (const AdmittedMode& m : ADMITTED) {
    if (m.storage != storage) continue;
    if (!mode || *mode == m.mode) return true;
  }
  if (!mode) return false;
  return std::ranges::any_of(LOGICAL, [&](const AdmittedMode& m) {
    return m.storage == storage && *mode == m.mode;
  });
}

// The mode of an admitted storage.
std::optional<Mode> storage_mode_of(DynamicVariant storage) {
  for (const AdmittedMode& m : ADMITTED)
    if (m.storage == storage) return m.mode;
  return std::nullopt;
}

std::uint32_t workgroups(std::uint32_t n) { return (n + WORKGROUP_SIDE - 1) / WORKGROUP_SIDE; }

bool fits_the_road(std::uint32_t w, std::uint32_t h) {
  return w != 0 && h != 0 && workgroups(w) <= ROAD_MAX_WORKGROUPS_PER_DIMENSION &&
         workgroups(h) <= ROAD_MAX_WORKGROUPS_PER_DIMENSION && std::uint64_t{w} * h <= MAX_PIXELS;
}

// Why no transform shader can run this Transform on a w × h source, or none:
// "transform.wgsl" (or a packed nearest shader) needs its own map proven to
// make the CPU's decision at every pixel; the geometry shaders sample a
// projective map at positions the host computes, within its word bounds.
std::optional<std::string> transform_refusal(const PipelineOp& op, DynamicVariant storage,
                                             std::optional<Mode> mode, std::uint32_t w,
                                             std::uint32_t h, std::optional<bool> uniform) {
  const auto& t = *op.get_if<op::Transform>();
  const std::string_view shown = mode ? mode_text(*mode) : std::string_view();
  if (t.method == TransformMethod::Affine) {
    if (gpu_plain_affine_nearest_is_exact(op, storage, mode, w, h)) return std::nullopt;
    return common::format("GPU does not support Transform whose fixed-point plan differs from "
                          "the CPU on mode {}",
                          shown);
  }
  if (gpu_projective_nearest_is_exact(op, storage, mode, w, h, uniform) ||
      gpu_transform_geometry_is_admitted(op, mode, w, h))
    return std::nullopt;
  return common::format("GPU does not support Transform with host-computed geometry on mode {}",
                        shown);
}

// A software device ends an invocation's loops after about 65,535 iterations
// in all, and one invocation summing longer windows would outlast the device
// wait anyway.
constexpr double MAX_SHADER_LOOP_ITERATIONS = 65'000;

// How many times one invocation of a byte resize pass runs its window: once
// per channel of the word it writes, or, writing packed words (the grey Pad,
// the native Cover), once per channel of every pixel the word holds.
std::uint32_t byte_window_runs(const PipelineOp& op, std::uint32_t channels,
                               const GpuLayoutFacts* layout) {
  const bool packed = layout != nullptr &&
                      ((layout->packed_luma_pad && op.is<op::Pad>()) ||
                       (layout->native_cover_channels != 0 && op.is<op::Resize>()));
  return packed ? 4 / channels * channels : channels;
}

// The same for a typed resize, by the marker its proof chose: the exact sums
// take a scan of the window before the sum (and "F" a scan for specials
// first), the ordered sums one walk; the rest reads a word or two, counted
// as one walk.
std::uint32_t typed_window_runs(ResizeMarker marker) {
  switch (marker) {
    case ResizeMarker::ExactF: return 3;
    case ResizeMarker::Integer:
    case ResizeMarker::ExactLuma16:
    case ResizeMarker::ExactI: return 2;
    default: return 1;
  }
}

// Whether every window of a filtered resize axis from `in` to `out` samples,
// walked `runs` times, stays within MAX_SHADER_LOOP_ITERATIONS:
// 2 × ceil(support × scale) + 1 bounds the taps of the CPU's tables.
bool window_fits(ResampleFilter filter, std::uint32_t in, std::uint32_t out, std::uint32_t runs) {
  if (filter == ResampleFilter::Nearest || out == 0) return true;
  const double scale = std::max(1.0, static_cast<double>(in) / out);
  return (2.0 * std::ceil(resample::filter_spec(filter).support * scale) + 1.0) * runs <=
         MAX_SHADER_LOOP_ITERATIONS;
}

// Whether the convolution passes of a resize-family operation on a w × h
// input keep within that bound (the resized size of a Pad, the target of
// the others; a source box or crop only shortens the windows).
bool resize_windows_fit(const PipelineOp& op, std::uint32_t w, std::uint32_t h,
                        std::uint32_t runs) {
  const auto fits = [&](ResampleFilter f, std::uint32_t ow, std::uint32_t oh) {
    return window_fits(f, w, ow, runs) && window_fits(f, h, oh, runs);
  };
  if (const auto* r = op.get_if<op::Resize>()) return fits(r->filter, r->width, r->height);
  if (const auto* b = op.get_if<op::ResizeBox>()) return fits(b->filter, b->width, b->height);
  if (const auto* f = op.get_if<op::Fit>()) return fits(f->filter, f->width, f->height);
  if (const auto* p = op.get_if<op::Pad>()) {
    const auto g = gpu_pad_geometry(op, w, h);
    return !g || fits(p->filter, g->inner_width, g->inner_height);
  }
  return true;
}

}  // namespace

bool single_chunk_has_shader(const PipelineOp& op) {
  return gpu_op(op).shader != GpuShader::None;
}

bool single_chunk_reads_second_image(const PipelineOp& op) {
  return gpu_op(op).shader == GpuShader::SecondImage;
}

bool single_chunk_has_table_shader(const PipelineOp& op) {
  const GpuShader s = gpu_op(op).shader;
  return s == GpuShader::Table || s == GpuShader::Histogram;
}

bool single_chunk_has_filter_shader(const PipelineOp& op) {
  return gpu_op(op).shader == GpuShader::Filter;
}

bool single_chunk_is_blur(const PipelineOp& op) { return gpu_op(op).shader == GpuShader::Blur; }

std::optional<std::string> single_chunk_draw_refusal(std::span<const PipelineOp> ops) {
  bool leading = true;
  for (const PipelineOp& op : ops) {
    const bool draw = gpu_op(op).shader == GpuShader::Draw;
    if (draw && !leading)
      return common::format("GPU does not support {} after another operation", variant_key(op));
    leading = leading && draw;
  }
  return std::nullopt;
}

bool single_chunk_ends_packed_luma(const PipelineOp& op) {
  return gpu_op(op).has(GPU_ENDS_PACKED_LUMA);
}

std::optional<std::string> single_chunk_refusal(std::span<const PipelineOp> ops,
                                                const raster::DynamicImage& image,
                                                const ModeText& mode,
                                                TypedResizeFactsOnce* known,
                                                const GpuLayoutFacts* layout,
                                                std::span<const std::uint8_t> geometry) {
  for (const PipelineOp& op : ops) {
    if (!single_chunk_has_shader(op))
      return common::format("GPU does not support {}", variant_key(op));
  }
  if (auto why = single_chunk_draw_refusal(ops)) return why;
  // Constant and Grayscale leave packed grey samples, which only the
  // readback reads.
  for (std::size_t i = 0; i + 1 < ops.size(); ++i)
    if (single_chunk_ends_packed_luma(ops[i]))
      return common::format("GPU does not support {} before another operation",
                            variant_key(ops[i]));
  const std::string_view key = ops.empty() ? std::string_view{} : variant_key(ops.front());
  const std::string_view mode_name = mode ? mode_text(*mode) : variant_name(image.variant());
  const ModeView mv = mode ? ModeView(*mode) : std::nullopt;
  // 16-bit grey travels as whole words for geometry and for a plain
  // conversion out of it, which reads them as numbers.
  if (!admitted_mode(image.variant(), mode) ||
      (image.variant() == DynamicVariant::ImageLuma16 &&
       !gpu_luma16_geometry_is_supported(ops, image, mv) &&
       !gpu_luma16_convert_is_supported(ops, image.variant())))
    return common::format("GPU does not support {} for mode {}", key, mode_name);
  // The resize shaders average bytes; "I" and "F" words and 16-bit grey
  // are copied whole by nearest resizes, and a filtered Resize of them runs
  // where its proof chose a marker the shaders compute.
  const bool luma16 = image.variant() == DynamicVariant::ImageLuma16;
  const bool typed = luma16 || mode_in(mode, {Mode::I, Mode::F});
  TypedResizeFactsOnce own(ops, image, mode);
  TypedResizeFactsOnce& facts = known != nullptr && known->of(ops, image) ? *known : own;
  Dims at = image.dimensions();
  std::uint32_t mode_code = execution_mode_code(image.variant(), mv);
  for (const PipelineOp& op : ops) {
    const auto* r = op.get_if<op::Resize>();
    const auto* pad = op.get_if<op::Pad>();
    const bool averages = r     ? r->filter != ResampleFilter::Nearest
                          : pad ? pad->filter != ResampleFilter::Nearest
                                : op.is<op::Reduce>() || op.is<op::Fit>();
    // A float resize whose tables are too large for one dispatch runs on
    // the tiled road, slice by slice, whatever the length of its windows.
    const bool tiled = typed && averages && r != nullptr &&
                       gpu_tiled_f_resize_choice(ops, mv, facts.get(), image.width(),
                                                 image.height());
    std::uint32_t runs = typed ? 1 : byte_window_runs(op, gpu_resize_channels(mode_code), layout);
    if (typed && averages && !tiled) {
      std::optional<ResizeMarker> marker;
      if (r != nullptr)
        marker = gpu_resize_shader_marker(*r, at.first, at.second, facts.get(), luma16, mode);
      else if (op.is<op::Pad>())
        marker = gpu_pad_shader_marker(op, at.first, at.second, facts.get(), mode);
      if (!marker)
        return common::format("GPU does not support {} for mode {}", variant_key(op), mode_name);
      runs = typed_window_runs(*marker);
    }
    if (!tiled && !resize_windows_fit(op, at.first, at.second, runs))
      return common::format(
          "GPU does not support {} with more than 65,000 window taps an invocation",
          variant_key(op));
    at = op_output_dims(op, at.first, at.second).value_or(at);
    mode_code = gpu_mode_after_op(mode_code, op);
  }
  // Some shaders read one storage only (colorize and palette remapping grey
  // samples, LAB conversion RGB triples).
  for (const PipelineOp& op : ops) {
    const GpuOp& row = gpu_op(op);
    if ((row.has(GPU_GREY_STORAGE_ONLY) && image.variant() != DynamicVariant::ImageLuma8) ||
        (row.has(GPU_RGB_STORAGE_ONLY) && image.variant() != DynamicVariant::ImageRgb8))
      return common::format("GPU does not support {} for mode {}", variant_key(op), mode_name);
  }
  const bool alpha = image.variant() == DynamicVariant::ImageLumaA8 ||
                     image.variant() == DynamicVariant::ImageRgba8;
  for (const PipelineOp& op : ops)
    if (alpha && gpu_op(op).has(GPU_NOT_ON_ALPHA))
      return common::format("GPU does not support {} for mode {}", variant_key(op), mode_name);
  const bool contrast = std::ranges::any_of(ops, [](const PipelineOp& op) {
    return gpu_op(op).has(GPU_READS_INPUT_MEAN);
  });
  if (contrast && !gpu_contrast_mean_after_exact_prefix(image, ops, mv))
    return "GPU does not support Contrast after another operation";
  // A second image must have the size of the image it meets and the
  // input's storage.
  Dims size = image.dimensions();
  const std::uint32_t kind = gpu_storage_kind(image.variant());
  for (const PipelineOp& op : ops) {
    if (single_chunk_reads_second_image(op)) {
      auto aux = extract_auxiliary_images(op, size.first, size.second, nullptr);
      if (!aux || !gpu_auxiliary_shapes_are_safe(op, aux->second.get(), aux->third.get(),
                                                 size.first, size.second) ||
          !gpu_auxiliary_modes_are_safe_for_color(op, kind, aux->second.get(), aux->third.get(),
                                                  mv))
        return common::format("GPU does not support {} with its second image", variant_key(op));
    }
    size = op_output_dims(op, size.first, size.second).value_or(size);
  }
  const auto [w, h] = image.dimensions();
  if (!fits_the_road(w, h))
    return common::format("GPU does not support {} for a {}×{} image", key, w, h);
  // Every operation keeps the storage up to the last, so a Transform samples
  // the batch's own layout at the running size.
  Dims running{w, h};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const PipelineOp& op = ops[i];
    if (op.is<op::Transform>()) {
      // The proofs read the logical mode: "I" and "F" words share RGBA storage.
      // The batch's road judged each map in the mode text, when there is one.
      std::optional<bool> uniform;
      if (mode && i < geometry.size()) uniform = geometry[i] == 0;
      if (auto why = transform_refusal(op, image.variant(),
                                       mode ? mode : storage_mode_of(image.variant()),
                                       running.first, running.second, uniform))
        return why;
    }
    running = op_output_dims(op, running.first, running.second).value_or(running);
    if (!fits_the_road(running.first, running.second))
      return common::format("GPU does not support {} for a {}×{} output", variant_key(op),
                            running.first, running.second);
  }
  return std::nullopt;
}

}  // namespace quarne::compute::pool_gpu
