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
    default:
      // The rows of the other keys come with their kernels.
      return false;
  }
}

}  // namespace quarne::compute::pool_simd
