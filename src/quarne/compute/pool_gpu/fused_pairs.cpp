#include "quarne/compute/pool_gpu/fused_pairs.h"

#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;
using raster::DynamicVariant;

// Whether two operand handles stand for the same pixels.
bool same_image(const SharedImage& a, const SharedImage& b) {
  if (!a || !b) return false;
  if (a == b) return true;
  if (a->state() != b->state()) return false;
  if (const auto* la = a->loaded()) return la->pixels && la->pixels == b->loaded()->pixels;
  if (const auto* pa = a->paletted()) return pa->indices && pa->indices == b->paletted()->indices;
  if (const auto* ea = a->encoded()) return ea->pixels && ea->pixels == b->encoded()->pixels;
  if (const auto* qa = a->pipeline()) return qa->pixels && qa->pixels == b->pipeline()->pixels;
  return false;
}

}  // namespace

bool can_fuse_gpu_multiply_screen(std::span<const PipelineOp> ops, std::size_t i) {
  if (i >= ops.size() || ops.size() - i < 2) return false;
  const auto* m = ops[i].get_if<op::Multiply>();
  const auto* s = ops[i + 1].get_if<op::Screen>();
  return m && s && same_image(m->image, s->image);
}

bool can_fuse_gpu_alpha_composite_mirror(std::span<const PipelineOp> ops, std::size_t i,
                                         std::optional<Mode> mode,
                                         std::uint32_t width, std::uint32_t height) {
  if (mode != Mode::RGBA) return false;
  if (i >= ops.size() || ops.size() - i < 2) return false;
  const auto* ac = ops[i].get_if<op::AlphaComposite>();
  if (!ac || !ops[i + 1].is<op::Mirror>()) return false;
  for (std::int32_t o : ac->offsets)
    if (o != 0) return false;
  if (!ac->source) return false;
  const auto size = ac->source->size();
  return size && size->first == width && size->second == height;
}

Result<DynamicImage> narrow_rgba_to_grey_alpha(std::span<const std::uint8_t> rgba,
                                               std::uint32_t w, std::uint32_t h) {
  if (rgba.size() / 4 != std::uint64_t{w} * h)
    return fail(ZudError::internal("GPU putalpha buffer shape mismatch"));
  return narrow_rgba_transport(rgba, w, h, 2);
}

Result<DynamicImage> put_alpha_output(DynamicImage result, DynamicVariant source) {
  const bool grey = source == DynamicVariant::ImageLuma8 || source == DynamicVariant::ImageLumaA8 ||
                    source == DynamicVariant::ImageLuma16 ||
                    source == DynamicVariant::ImageLumaA16;
  if (!grey) {
    auto rgba = std::move(result).into_rgba8();
    if (!rgba) return fail(std::move(rgba.error()));
    return DynamicImage(std::move(*rgba));
  }
  if (result.variant() == DynamicVariant::ImageLumaA8) return result;
  const auto [w, h] = result.dimensions();
  auto rgba = std::move(result).into_rgba8();
  if (!rgba) return fail(std::move(rgba.error()));
  return narrow_rgba_to_grey_alpha(rgba->samples(), w, h);
}

}  // namespace quarne::compute::pool_gpu
