#include "quarne/compute/pool_simd/support.h"

#include <cmath>

#include "quarne/compute/pool_simd/blur.h"
#include "quarne/compute/pool_simd/byte_copy.h"
#include "quarne/compute/pool_simd/color3d.h"
#include "quarne/compute/pool_simd/convert.h"
#include "quarne/compute/pool_simd/filter_shape.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/rank.h"
#include "quarne/compute/pool_simd/support_rows.h"
#include "quarne/compute/registry.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_simd {
namespace {

// The byte length equals width × height × c, with no overflow.
bool exact_length(const raster::DynamicImage& image, std::uint64_t c) {
  std::uint64_t want;
  if (__builtin_mul_overflow(std::uint64_t{image.width()} * image.height(), c, &want)) return false;
  return image_byte_length(image) == want;
}

bool sized(const raster::DynamicImage& image) { return image.width() != 0 && image.height() != 0; }

bool byte_layout(const raster::DynamicImage& image, const ModeText& mode) {
  return native_byte_layout(image.variant(), mode).has_value();
}

// size^2 in 32 bits, saturating.
std::uint32_t window32(std::uint32_t size) {
  const std::uint64_t n = std::uint64_t{size} * size;
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

// Odd byte windows the rank engines take, else the float path.
bool rank_row(const raster::DynamicImage& image, const ModeText& mode, std::uint32_t size,
              std::uint32_t rank, bool byte_ok) {
  if (byte_ok && native_filter_byte_layout(image.variant(), mode) && sized(image)) return true;
  return native_float_rank_supported_for_image(image, mode, size, rank);
}

}  // namespace

bool simd_supports_for_image(const raster::DynamicImage& image, const PipelineOp& op,
                             const ModeText& mode) {
  const auto has = registry::simd_supports(op);
  if (!has || !*has) return false;
  return simd_supports_row(image, op, mode);
}

bool simd_supports_row(const raster::DynamicImage& image, const PipelineOp& op,
                       const ModeText& mode) {
  if (const SimdOp* row = simd_op(op.kind())) return row->image_rule(image, op, mode);
  if (const auto answer = simd_geometry_row(image, op, mode)) return *answer;
  switch (op.kind()) {
    case OpKind::Color3DLut: {
      const auto* o = op.get_if<op::Color3DLut>();
      return color3dlut_supported_for_image(image, o->size_x, o->size_y, o->size_z,
                                            o->table ? o->table->size() : 0, o->channels,
                                            o->source_mode, o->target_mode, mode);
    }
    case OpKind::EffectNoise:
      return std::isfinite(op.get_if<op::EffectNoise>()->sigma) && image.height() != 0 &&
             image.width() != 0;
    case OpKind::Convert: {
      const auto* c = op.get_if<op::Convert>();
      return native_convert_supported_for_image(image, static_cast<std::uint8_t>(c->target), c->matrix,
                                                mode);
    }
    case OpKind::ConvertLab:
      return image.variant() == raster::DynamicVariant::ImageRgb8 && (!mode || *mode == "RGB") &&
             exact_length(image, 3);
    case OpKind::Filter3x3:
    case OpKind::Filter5x5: return native_kernel_filter_supported_for_image(image, op, mode);
    case OpKind::GaussianBlur: {
      const float radius = op.get_if<op::GaussianBlur>()->radius;
      if (radius == 0.0f) return has_vectorized_native_identity_copy(image, mode);
      const auto r = gaussian_blur_radius(std::fabs(radius));
      return r && *r > 0.0f && sized(image) && byte_layout(image, mode);
    }
    case OpKind::BoxBlur:
      if (op.get_if<op::BoxBlur>()->radius == 0) return has_vectorized_native_identity_copy(image, mode);
      return sized(image) && byte_layout(image, mode);
    case OpKind::BoxBlurSeparable: {
      const auto* b = op.get_if<op::BoxBlurSeparable>();
      const bool radii = std::isfinite(b->radius_x) && std::isfinite(b->radius_y) &&
                         !(b->radius_x < 0.0f) && !(b->radius_y < 0.0f);
      if (!byte_layout(image, mode) || b->passes == 0 || !radii) return false;
      if (b->radius_x == 0.0f && b->radius_y == 0.0f) return has_vectorized_native_identity_copy(image, mode);
      return sized(image);
    }
    case OpKind::MedianFilter: {
      const std::uint32_t size = op.get_if<op::MedianFilter>()->size;
      return rank_row(image, mode, size, window32(size) / 2, size % 2 == 1 && size <= 15);
    }
    case OpKind::MaxFilter: {
      const std::uint32_t size = op.get_if<op::MaxFilter>()->size;
      return rank_row(image, mode, size, size == 0 ? 0 : window32(size) - 1, size % 2 == 1);
    }
    case OpKind::MinFilter: {
      const std::uint32_t size = op.get_if<op::MinFilter>()->size;
      return rank_row(image, mode, size, 0, size % 2 == 1);
    }
    case OpKind::RankFilter: {
      const auto* r = op.get_if<op::RankFilter>();
      const std::uint64_t n = std::uint64_t{r->size} * r->size;
      return rank_row(image, mode, r->size, r->rank, r->size % 2 == 1 && n < 226 && r->rank < n);
    }
    default:
      // The rows of the other keys come with their kernels.
      return false;
  }
}

}  // namespace quarne::compute::pool_simd
