#include "quarne/compute/pool_simd/preflight.h"

#include <algorithm>
#include <cmath>

#include "quarne/compute/pool_simd/enhance.h"
#include "quarne/compute/pool_simd/frame_resize.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/geometry_admission.h"
#include "quarne/compute/pool_simd/imageops.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/compute/pool_simd/reduce.h"
#include "quarne/compute/pool_simd/resize.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/tracked_mode.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_simd {
namespace {

using V = raster::DynamicVariant;

bool is_mode(const ModeText& mode, std::string_view name) { return mode && *mode == name; }

bool rotate_rule(const SimdShape& s, const op::Rotate& o, const ModeText& mode) {
  const auto rl = shape_native_rotate_channels(s.kind, mode);
  if (s.empty() && s.kind != 4)
    return rotate_empty_source_supported(s.width, s.height, rl, o.expand, o.center, o.translate,
                                         o.angle);
  if (rotate_identity_contract(o.center, o.translate, o.angle)) {
    const auto c = shape_native_identity_copy_channels(s.kind, mode);
    const auto n = c ? mul64(s.pixels(), *c) : std::nullopt;
    return n && *n != 0;
  }
  if (rotate_uses_discrete_fast_path(o.center.has_value(), o.translate.has_value(), o.expand,
                                     s.width, s.height, o.angle))
    return rl && s.pixels() != 0;
  if (o.nearest || is_mode(mode, "1") || is_mode(mode, "P"))
    return rotate_nearest_supported_for_shape(s.width, s.height, rl, o.angle, o.expand, o.center,
                                              o.translate);
  if (s.kind == 4 || o.filter != ResampleFilter::Bilinear) return false;
  return rotate_bilinear_supported_for_shape(s.width, s.height, rl, o.angle, o.expand, o.center,
                                             o.translate);
}

bool paste_rule(const SimdShape& s, const op::Paste& o, const ModeText& mode) {
  std::optional<PasteLayout> layout;
  if (s.kind == 4 && is_luma16_mode(mode))
    layout = PasteLayout{"I;16", 2};
  else
    layout = native_paste_shape_layout(s.kind, mode);
  if (layout && native_paste_plan_from_layout(s.width, s.height, *layout, o.source, o.left, o.top,
                                              o.width, o.height, o.mask, o.mask_from_alpha, mode)
                        .kind != PasteKind::None)
    return true;
  const V v = shape_variant(s.kind);
  return native_paste_rgba_to_rgb_supported(v, o.source, o.width, o.height, o.mask, mode) ||
         native_paste_rgb_to_rgba_supported(v, o.source, o.width, o.height, o.mask, mode);
}

bool transform_rule(const SimdShape& s, const op::Transform& o, const ModeText& mode) {
  const std::span<const double> data =
      o.data ? std::span<const double>(*o.data) : std::span<const double>();
  const auto filter = static_cast<std::uint8_t>(o.filter);
  switch (o.method) {
    case TransformMethod::Perspective:
    case TransformMethod::Quad:
      return native_projective_nearest_transform_supported_for_shape(
          s, o.width, o.height, static_cast<std::uint8_t>(o.method), data.size(), filter, mode);
    case TransformMethod::Affine:
      return native_affine_luma16_transform_supported_for_shape(s, o.width, o.height, data, filter,
                                                                mode) ||
             native_affine_nearest_transform_supported_for_shape(s, o.width, o.height, data,
                                                                 filter, mode);
    default:
      return native_mesh_transform_supported_for_shape(s, o.width, o.height, data, filter, mode);
  }
}

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0); }

}  // namespace

bool simd_supports_for_shape(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  if (const SimdOp* row = simd_op(op.kind())) return row->shape_rule(s, op, mode);
  const std::uint32_t w = s.width, h = s.height;
  switch (op.kind()) {
    case OpKind::Resize: {
      const auto* o = op.get_if<op::Resize>();
      return simd_plain_resize_admitted_for_shape(s, o->width, o->height, o->filter, mode);
    }
    case OpKind::ResizeBox: {
      const auto* o = op.get_if<op::ResizeBox>();
      return simd_boxed_resize_admitted_for_shape(s, o->width, o->height, o->filter, o->box, mode);
    }
    case OpKind::Rotate: return rotate_rule(s, *op.get_if<op::Rotate>(), mode);
    case OpKind::Thumbnail: {
      const auto* o = op.get_if<op::Thumbnail>();
      return simd_thumbnail_admitted_for_shape(s, *o, mode);
    }
    case OpKind::Reduce: {
      const auto* o = op.get_if<op::Reduce>();
      return simd_reduce_admitted_for_shape(s, o->factor_x, o->factor_y, mode);
    }
    case OpKind::Contain: {
      const auto* o = op.get_if<op::Contain>();
      return simd_contain_admitted_for_shape(s, *o, mode);
    }
    case OpKind::Cover: {
      const auto* o = op.get_if<op::Cover>();
      return simd_cover_admitted_for_shape(s, *o, mode);
    }
    case OpKind::Fit: {
      const auto* o = op.get_if<op::Fit>();
      return simd_fit_admitted_for_shape(s, *o, mode);
    }
    case OpKind::Pad: {
      const auto* o = op.get_if<op::Pad>();
      return simd_pad_admitted_for_shape(s, *o, mode);
    }
    case OpKind::Scale: {
      const auto* o = op.get_if<op::Scale>();
      const auto size = native_scale_dimensions(w, h, o->factor);
      return size && simd_plain_resize_admitted_for_shape(s, size->first, size->second,
                                                          scale_filter(o->filter, mode), mode);
    }
    case OpKind::Paste: return paste_rule(s, *op.get_if<op::Paste>(), mode);
    case OpKind::Transform: return transform_rule(s, *op.get_if<op::Transform>(), mode);
    default: break;  // operations with a row of their own answered above
  }
  return false;
}

std::optional<SimdShape> simd_shape_after_op(const SimdShape& s, const PipelineOp& op) {
  if (const SimdOp* row = simd_op(op.kind())) return row->after ? row->after(s, op) : s;
  SimdShape n = s;
  switch (op.kind()) {
    case OpKind::Resize:
      n.width = op.get_if<op::Resize>()->width;
      n.height = op.get_if<op::Resize>()->height;
      return n;
    case OpKind::ResizeBox:
      n.width = op.get_if<op::ResizeBox>()->width;
      n.height = op.get_if<op::ResizeBox>()->height;
      return n;
    case OpKind::Rotate: {
      // An expanded rotation changes the size; the others keep it.
      const auto* o = op.get_if<op::Rotate>();
      if (!o->expand) return n;
      const auto g = simd_rotate_geometry(s.width, s.height, true, o->center, o->translate, o->angle);
      if (!g) return std::nullopt;
      n.width = g->width;
      n.height = g->height;
      return n;
    }
    case OpKind::Thumbnail: {
      const auto* o = op.get_if<op::Thumbnail>();
      if (o->width == 0 || o->height == 0 || s.empty()) return std::nullopt;
      n.width = std::min(s.width, o->width);
      n.height = std::min(s.height, o->height);
      return n;
    }
    case OpKind::Reduce: {
      const auto* o = op.get_if<op::Reduce>();
      n.width = ceil_div(s.width, std::max<std::uint32_t>(o->factor_x, 1));
      n.height = ceil_div(s.height, std::max<std::uint32_t>(o->factor_y, 1));
      return n;
    }
    case OpKind::Contain: {
      const auto* o = op.get_if<op::Contain>();
      // An empty source or target has no contained size to follow.
      const auto size = native_pad_contained_dimensions(s.width, s.height, o->width, o->height);
      if (!size) return std::nullopt;
      std::tie(n.width, n.height) = *size;
      return n;
    }
    case OpKind::Cover: {
      const auto* o = op.get_if<op::Cover>();
      const auto size = native_cover_dimensions(s.width, s.height, o->width, o->height);
      if (!size) return std::nullopt;
      std::tie(n.width, n.height) = *size;
      return n;
    }
    case OpKind::Fit:
      n.width = std::max<std::uint32_t>(op.get_if<op::Fit>()->width, 1);
      n.height = std::max<std::uint32_t>(op.get_if<op::Fit>()->height, 1);
      return n;
    case OpKind::Pad:
      n.width = op.get_if<op::Pad>()->width;
      n.height = op.get_if<op::Pad>()->height;
      return n;
    case OpKind::Scale: {
      const auto size = native_scale_dimensions(s.width, s.height, op.get_if<op::Scale>()->factor);
      if (!size) return std::nullopt;
      std::tie(n.width, n.height) = *size;
      return n;
    }
    case OpKind::Transform:
      n.width = op.get_if<op::Transform>()->width;
      n.height = op.get_if<op::Transform>()->height;
      return n;
    default: return n;
  }
}

ShapeWalkEnd simd_shape_walk(SimdShape shape, ModeText tracked, std::span<const PipelineOp> ops) {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!simd_supports_for_shape(shape, ops[i], tracked)) return {ShapeWalkEnd::Kind::Refused, i};
    const auto next = simd_shape_after_op(shape, ops[i]);
    if (!next) return {ShapeWalkEnd::Kind::Stopped, i};
    shape = *next;
    tracked = tracked_mode_after_op(ops[i], tracked);
  }
  return {ShapeWalkEnd::Kind::Through, ops.size()};
}

const PipelineOp* first_unsupported_simd_op(const raster::DynamicImage& image,
                                            std::span<const PipelineOp> ops,
                                            const ModeText& mode) {
  // The walk asks the registry before each rule; the first key without an
  // adapter is the answer when the walk gets that far.
  std::size_t adapters = 0;
  while (adapters < ops.size()) {
    const auto has = registry::simd_supports(ops[adapters]);
    if (!has || !*has) break;
    ++adapters;
  }
  const ShapeWalkEnd end = simd_shape_walk(shape_of(image), initial_tracked_mode(image, ops, mode),
                                           ops.first(adapters));
  if (end.kind == ShapeWalkEnd::Kind::Refused) return &ops[end.index];
  if (end.kind == ShapeWalkEnd::Kind::Stopped || adapters == ops.size()) return nullptr;
  return &ops[adapters];
}

}  // namespace quarne::compute::pool_simd
