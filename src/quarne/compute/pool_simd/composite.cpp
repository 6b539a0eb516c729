#include "quarne/compute/pool_simd/composite.h"

#include <algorithm>

#include "quarne/image/image.h"

namespace quarne::compute::pool_simd {

NativePastePlan native_composite_plan_for_image(const raster::DynamicImage& image,
                                                const SharedImage& image2, const SharedImage& mask,
                                                std::uint8_t mask_alpha, const ModeText& mode) {
  const auto layout = native_paste_layout(image.variant(), mode);
  if (!layout || !image2 || !mask) return {};
  const auto size2 = image2->size();
  const auto mode2 = image2->mode();
  if (!size2 || !mode2 || *mode2 != layout->name) return {};
  const auto mask_mode = mask->mode();
  if (!mask_mode) return {};
  const auto ml = native_paste_mask_layout(*mask_mode, mask_alpha);
  const auto mask_size = mask->size();
  if (!ml || !mask_size || *mask_size != image.dimensions()) return {};

  NativePastePlan plan;
  std::uint64_t w = std::min(size2->first, mask_size->first);
  std::uint64_t h = std::min(size2->second, mask_size->second);
  if (w == 0 || h == 0) w = h = 0;
  plan.region = {0, 0, 0, 0, w, h};
  plan.src_width = mask_size->first;
  plan.src_height = mask_size->second;
  plan.layout = *layout;
  plan.mask_channels = ml->mode_length;
  plan.mask_alpha_index = ml->alpha_index;
  plan.mask_premultiplied = ml->premultiplied;
  plan.kind = ml->bilevel ? PasteKind::Bilevel : PasteKind::Masked;
  return plan;
}

}  // namespace quarne::compute::pool_simd
