#include "quarne/compute/pool_gpu/geometry_reasons.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/ops/pad.h"
#include "quarne/compute/pool_gpu/affine_exactness.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/planners.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/pool_gpu/transform_exactness.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/raster/traits/primitive.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicVariant;

// -2^-150: below it a value stays negative in single precision.
constexpr double F32_NEGATIVE_BOUND = -7.006492321624085e-46;
constexpr std::uint64_t BOXED_MAX_PIXELS = 16'777'216;

bool alpha_storage(DynamicVariant v) {
  return v == DynamicVariant::ImageLumaA8 || v == DynamicVariant::ImageRgba8;
}

// A mode text other than the four plain ones, or 16-bit or float storage.
bool typed_layout(const raster::DynamicImage& image, ModeView mode) {
  if (mode && !mode_in(mode, {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA})) return true;
  return static_cast<std::uint8_t>(image.variant()) >= 4;
}

bool pixels_ok(std::uint32_t w, std::uint32_t h) {
  const std::uint64_t p = std::uint64_t{w} * h;
  return p <= MAX_PIXELS && p <= BOXED_MAX_PIXELS;
}

std::optional<std::string_view> boxed_reason(const op::ResizeBox& r, std::uint32_t w,
                                             std::uint32_t h, DynamicVariant storage,
                                             ModeView mode) {
  const FloatBox& b = r.box;
  if (b.left < F32_NEGATIVE_BOUND || b.upper < F32_NEGATIVE_BOUND) return REASON_BOXED_BOUNDS;
  {
    using raster::traits::f64_to_f32;
    const float l = f64_to_f32(b.left), t = f64_to_f32(b.upper), rr = f64_to_f32(b.right),
                bb = f64_to_f32(b.lower);
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    if (rr > fw || bb > fh || l > rr || t > bb) return REASON_BOXED_BOUNDS;
  }
  if (w == 0 || h == 0 || r.width == 0 || r.height == 0 || !pixels_ok(w, h) ||
      !pixels_ok(r.width, r.height))
    return REASON_BOXED_TABLES;
  const auto tables = gpu_resize_boxed_coefficients(w, h, r.width, r.height, b, r.filter);
  if (!tables || !resize_coeff_word_count(tables->first) ||
      !resize_coeff_word_count(tables->second))
    return REASON_BOXED_TABLES;
  if (r.filter == ResampleFilter::Nearest) return std::nullopt;
  const bool horizontal = r.width != w || b.left != 0.0 || b.right != static_cast<double>(w);
  if (100 * std::uint64_t{w} < h && r.height < h && horizontal) return REASON_BOXED_PASS_ORDER;
  const auto m = mode;
  if (mode_i16(m) || mode_in(m, {Mode::I, Mode::F})) return REASON_BOXED_TYPED;
  if (mode_in(m, {Mode::La, Mode::PA, Mode::CMYK, Mode::RGBa, Mode::RGBX})) return std::nullopt;
  if (alpha_storage(storage)) return REASON_BOXED_STRAIGHT_ALPHA;
  return std::nullopt;
}

bool fit_is_proven(const op::Fit& f, std::uint32_t w, std::uint32_t h, ModeView mode) {
  const auto m = mode;
  if (mode_in(m, {Mode::L, Mode::P, Mode::PA, Mode::RGB, Mode::RGBX, Mode::RGBa, Mode::CMYK}))
    return true;
  return m == Mode::F && f.filter == ResampleFilter::Nearest && f.width <= w &&
         f.height <= h;
}

bool tall_f_resize(const op::Resize& r, std::uint32_t w, std::uint32_t h) {
  std::uint32_t limit;
  if (__builtin_mul_overflow(w, 100u, &limit)) return false;
  return r.height < h && h > limit && r.width != w;
}

// The words of an "F" image, or none when its storage does not hold them.
std::optional<std::vector<std::uint32_t>> f_words(const raster::DynamicImage& image) {
  if (image.variant() != DynamicVariant::ImageRgba8) return std::nullopt;
  const auto bytes = image.as_bytes();
  std::vector<std::uint32_t> words(bytes.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// The 16-bit grey proof of a batch of one filtered Resize of the image.
bool luma16_batch_is_exact(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                           ModeView mode) {
  if (ops.size() != 1) return false;
  const auto* r = ops[0].get_if<op::Resize>();
  const auto* buf = image.get_if<raster::Luma16Buffer>();
  if (r == nullptr || buf == nullptr) return false;
  const auto [w, h] = image.dimensions();
  return gpu_luma16_resize_f64_is_exact(buf->samples(), w, h, r->width, r->height, r->filter,
                                        mode);
}

}  // namespace

bool gpu_geometry_reason_candidate(const PipelineOp& op) {
  // Filtered resizes come in with the typed-resize proofs; a nearest one
  // keeps its other pools.
  return op.is<op::ResizeBox>() || op.is<op::Fit>() || op.is<op::Thumbnail>() ||
         op.is<op::Transform>() || op.is<op::Rotate>();
}

std::optional<std::string_view> gpu_geometry_host_control_reason(
    std::span<const PipelineOp> ops, const raster::DynamicImage& image, ModeView mode,
    const GeometryFacts& facts) {
  auto [w, h] = image.dimensions();
  const DynamicVariant storage = image.variant();
  const bool typed = typed_layout(image, mode);
  const auto m = mode;
  for (const PipelineOp& op : ops) {
    if (const auto* rb = op.get_if<op::ResizeBox>()) {
      if (auto why = boxed_reason(*rb, w, h, storage, mode)) return why;
    } else if (const auto* fit = op.get_if<op::Fit>()) {
      if (!fit_is_proven(*fit, w, h, mode)) return REASON_FIT;
    } else if (const auto* r = op.get_if<op::Resize>()) {
      if (m == Mode::F && tall_f_resize(*r, w, h)) return REASON_F_PASS_ORDER;
    }
    const bool thumbnail = gpu_thumbnail_requires_exact_host_control(op, w, h, image, mode);
    bool projective = false;
    if (const auto* t = op.get_if<op::Transform>()) {
      // The uniform replay runs only where the geometry road does not admit.
      const bool geometry = gpu_transform_geometry_is_admitted(op, mode, w, h);
      const bool uniform = !geometry && gpu_projective_nearest_is_exact(op, storage, mode, w, h);
      projective = t->method != TransformMethod::Affine && !geometry && !uniform;
      if (typed && !geometry && !uniform && !gpu_nearest_affine_is_exact(op, storage, mode, w, h) &&
          (projective || !gpu_transform_all_fill_is_exact(op, storage, mode, w, h)))
        return projective ? REASON_PROJECTIVE : REASON_TRANSFORM_TYPED;
    }
    if (thumbnail) return REASON_THUMBNAIL;
    if (projective) return REASON_PROJECTIVE;
    if (typed && op.is<op::Rotate>()) return REASON_ROTATE_TYPED;
    if (const auto out = op_output_dims(op, w, h)) std::tie(w, h) = *out;
  }

  const bool filtered_resize = std::ranges::any_of(ops, [](const PipelineOp& op) {
    const auto* r = op.get_if<op::Resize>();
    return r != nullptr && r->filter != ResampleFilter::Nearest;
  });
  if (!filtered_resize) return std::nullopt;
  if (mode_i16(m) && !facts.replay && !luma16_batch_is_exact(ops, image, mode))
    return REASON_RESIZE_TYPED;
  if (m == Mode::I && !facts.replay) return REASON_RESIZE_TYPED;
  if (m == Mode::F && !(facts.uniform_float || facts.box_upscale_chain || facts.same_size_resize ||
                        facts.box_half || facts.integer || facts.replay))
    return REASON_RESIZE_TYPED;
  return std::nullopt;
}

bool gpu_thumbnail_requires_exact_host_control(const PipelineOp& op, std::uint32_t w,
                                               std::uint32_t h, const raster::DynamicImage& image,
                                               ModeView mode) {
  const auto* t = op.get_if<op::Thumbnail>();
  if (t == nullptr) return false;
  if (w == 0 || h == 0 || t->width == 0 || t->height == 0) return true;
  const std::uint32_t tw = std::min(w, t->width), th = std::min(h, t->height);
  const auto m = mode;
  if (mode_in(m, {Mode::One, Mode::P}) || t->filter == ResampleFilter::Nearest) return false;
  const bool alpha = alpha_storage(image.variant()) &&
                     !mode_in(m, {Mode::CMYK, Mode::RGBa, Mode::RGBX, Mode::F, Mode::I});
  const auto factor = [](std::uint32_t src, std::uint32_t dst) {
    const double r = std::clamp(static_cast<double>(src) / dst * 0.5, 0.0, 4294967295.0);
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(r));
  };
  const std::uint64_t fx = factor(w, tw), fy = factor(h, th);
  if (m == Mode::F) {
    if (fx == 1 && fy == 1) return false;
    const auto words = f_words(image);
    return !words || !gpu_f_thumbnail_constant_is_exact(*words, w, h, tw, th);
  }
  if (m == Mode::I) return true;
  if (alpha || (fx == 1 && fy == 1)) return false;
  return w % fx != 0 || h % fy != 0;
}

bool gpu_rotate_has_exact_transpose_lowering(const PipelineOp& op, ModeView mode, std::uint32_t w,
                                             std::uint32_t h) {
  const auto* r = op.get_if<op::Rotate>();
  if (r == nullptr || r->center || r->translate) return false;
  // Every mode but "La" and "LAB".
  if (mode) {
    const auto m = mode;
    if (!m || mode_in(m, {Mode::La, Mode::LAB})) return false;
  }
  double x = std::fmod(r->angle, 360.0);
  if (x < 0) x += 360.0;
  constexpr double EPS = 2.220446049250313e-16;
  if (std::fabs(x - 180.0) <= EPS) return true;
  if (std::fabs(x - 90.0) <= EPS || std::fabs(x - 270.0) <= EPS) return w == h || r->expand;
  return false;
}

// Without a colour, the CPU's padding pixel: black, transparent or opaque by
// the storage the pixels are in at this step. The code names that storage
// for every mode, and for pixels that name no mode (a palette expanded for
// the chain) it is all there is to go by. Words of one or three channels
// carry no alpha byte.
std::uint32_t gpu_pad_fill(const PipelineOp& op, ModeView mode, std::uint32_t mode_code) {
  const auto* pad = op.get_if<op::Pad>();
  if (pad == nullptr) return 0;
  if (pad->fill) return *pad->fill;
  const auto storage = gpu_code_storage(mode_code);
  if (storage && pool_cpu::ops::imageops::pad_fills_transparent(*storage, mode)) return 0;
  return gpu_resize_channels(mode_code) % 2 == 0 ? 0xFF000000u : 0u;
}

std::optional<PadGeometry> gpu_pad_rgbx_fused_vertical_geometry(const PipelineOp& op,
                                                                std::uint32_t w, std::uint32_t h,
                                                                ModeView mode) {
  const auto g = gpu_pad_geometry(op, w, h);
  if (!g || !gpu_pad_rgbx_letterbox(op, *g, mode, w, h)) return std::nullopt;
  return g;
}

}  // namespace quarne::compute::pool_gpu
