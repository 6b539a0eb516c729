#include "quarne/compute/pool_simd/support_rows.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "quarne/compute/pool_simd/chops.h"
#include "quarne/compute/pool_simd/composite.h"
#include "quarne/compute/pool_simd/enhance.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/geometry_admission.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/compute/pool_simd/preflight.h"
#include "quarne/compute/pool_simd/frame_resize.h"
#include "quarne/compute/pool_simd/reduce.h"
#include "quarne/compute/pool_simd/resize.h"
#include "quarne/compute/pool_simd/shape.h"

namespace quarne::compute::pool_simd {
namespace {

bool rotate_row(const raster::DynamicImage& image, const op::Rotate& o, const ModeText& mode) {
  const std::uint32_t w = image.width(), h = image.height();
  const auto rl = native_rotate_layout(image.variant(), mode);
  if ((w != 0 && h != 0) || image.variant() == raster::DynamicVariant::ImageLuma16) {
    if (rotate_identity_contract(o.center, o.translate, o.angle)) {
      const auto c = native_copy_layout(image.variant(), mode);
      if (!c) return false;
      const auto n = mul32(std::uint64_t{w} * h, *c);
      return n && *n != 0 && image_byte_length(image) == *n;
    }
    if (rotate_uses_discrete_fast_path(o.center.has_value(), o.translate.has_value(), o.expand, w,
                                       h, o.angle))
      return rl && std::uint64_t{w} * h != 0;
    const bool nearest = o.nearest || (mode && (*mode == "1" || *mode == "P"));
    if (nearest)
      return rotate_nearest_supported_for_shape(w, h, rl, o.angle, o.expand, o.center, o.translate);
    // Bicubic and the other filters have no vectorised rotation.
    if (image.variant() == raster::DynamicVariant::ImageLuma16 ||
        o.filter != ResampleFilter::Bilinear)
      return false;
    return rotate_bilinear_supported_for_shape(w, h, rl, o.angle, o.expand, o.center, o.translate);
  }
  return image_byte_length(image) == 0 &&
         rotate_empty_source_supported(w, h, rl, o.expand, o.center, o.translate, o.angle);
}

bool transform_row(const raster::DynamicImage& image, const op::Transform& o,
                   const ModeText& mode) {
  const std::span<const double> data =
      o.data ? std::span<const double>(*o.data) : std::span<const double>();
  const auto filter = static_cast<std::uint8_t>(o.filter);
  switch (o.method) {
    case TransformMethod::Perspective:
    case TransformMethod::Quad:
      return native_projective_nearest_transform_supported_for_image(
          image, o.width, o.height, static_cast<std::uint8_t>(o.method), data.size(), filter, mode);
    case TransformMethod::Affine:
      return native_affine_luma16_transform_supported_for_image(image, o.width, o.height, false,
                                                                data, filter, mode) ||
             native_affine_nearest_transform_supported_for_image(image, o.width, o.height, data,
                                                                 filter, mode);
    default:
      return native_mesh_transform_supported_for_image(image, o.width, o.height, data, filter,
                                                       mode);
  }
}

bool paste_row(const raster::DynamicImage& image, const op::Paste& o, const ModeText& mode) {
  const auto plan = native_paste_plan_for_image(image, o.source, o.left, o.top, o.width, o.height,
                                                o.mask, o.mask_from_alpha, mode);
  if (plan.kind != PasteKind::None) return true;
  return native_paste_rgba_to_rgb_supported(image.variant(), o.source, o.width, o.height, o.mask,
                                            mode) ||
         native_paste_rgb_to_rgba_supported(image.variant(), o.source, o.width, o.height, o.mask,
                                            mode);
}

}  // namespace

std::optional<bool> simd_geometry_row(const raster::DynamicImage& image, const PipelineOp& op,
                                      const ModeText& mode) {
  const std::uint32_t w = image.width(), h = image.height();
  switch (op.kind()) {
    case OpKind::Resize: {
      const auto* o = op.get_if<op::Resize>();
      return simd_plain_resize_admitted(image, o->width, o->height, o->filter, mode);
    }
    case OpKind::ResizeBox: {
      const auto* o = op.get_if<op::ResizeBox>();
      return simd_boxed_resize_admitted(image, o->width, o->height, o->filter, o->box, mode);
    }
    case OpKind::Rotate: return rotate_row(image, *op.get_if<op::Rotate>(), mode);
    case OpKind::Thumbnail: {
      const auto* o = op.get_if<op::Thumbnail>();
      return simd_thumbnail_admitted(image, *o, mode);
    }
    case OpKind::Reduce: {
      const auto* o = op.get_if<op::Reduce>();
      return simd_reduce_admitted(image, o->factor_x, o->factor_y, mode);
    }
    case OpKind::Contain: {
      const auto* o = op.get_if<op::Contain>();
      return simd_contain_admitted(image, *o, mode);
    }
    case OpKind::Cover: {
      const auto* o = op.get_if<op::Cover>();
      return simd_cover_admitted(image, *o, mode);
    }
    case OpKind::Fit: {
      const auto* o = op.get_if<op::Fit>();
      return simd_fit_admitted(image, *o, mode);
    }
    case OpKind::Pad: {
      const auto* o = op.get_if<op::Pad>();
      return simd_pad_admitted(image, *o, mode);
    }
    case OpKind::Scale: {
      const auto* o = op.get_if<op::Scale>();
      const auto size = native_scale_dimensions(w, h, o->factor);
      return size && simd_plain_resize_admitted(image, size->first, size->second,
                                                scale_filter(o->filter, mode), mode);
    }
    case OpKind::Paste: return paste_row(image, *op.get_if<op::Paste>(), mode);
    case OpKind::Transform: return transform_row(image, *op.get_if<op::Transform>(), mode);
    default: return std::nullopt;
  }
}

bool has_vectorized_luma16_offset(const raster::DynamicImage& image, const ModeText& mode) {
  if (image.variant() != raster::DynamicVariant::ImageLuma16 || !is_luma16_mode(mode)) return false;
  if (image.width() == 0 || image.height() == 0) return image_byte_length(image) == 0;
  const auto p = mul32(image.width(), image.height());
  return p && *p < (std::uint32_t{1} << 31) && image_byte_length(image) == 2 * std::uint64_t{*p};
}

std::optional<std::uint8_t> native_putpixel_layout(raster::DynamicVariant v, const ModeText& mode) {
  if (v == raster::DynamicVariant::ImageRgb8 && mode && *mode == "LAB") return 3;
  return native_draw_layout(v, mode);
}

}  // namespace quarne::compute::pool_simd
