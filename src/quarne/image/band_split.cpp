/*
 * Computes the pixels once, then records one band extraction per stored channel on the same
 * parent, so the returned images share that parent's chain and none is extracted here.
 */
#include "quarne/image/band_split.h"

#include "quarne/image/bands.h"
#include "quarne/image/materialize.h"

namespace quarne::image {

Result<std::vector<Image>> split(const Image& img) {
  const auto whole = [&]() -> Result<std::vector<Image>> {
    auto m = materialized_branch(img);
    if (!m) return fail(std::move(m.error()));
    return std::vector<Image>{m->copy()};
  };
  if (img.has_palette_mode()) return whole();
  auto names = getbands(img);
  if (!names) return fail(std::move(names.error()));
  if (names->size() == 1) return whole();
  // The channel count must come from the pixels, so a failing image is reported here, before any
  // band is recorded.
  auto pixels = materialized_shared_for_ops(img);
  if (!pixels) return fail(std::move(pixels.error()));
  // One image per stored channel: float RGB storage has three, not four.
  const std::size_t count = (*pixels)->channels();
  std::vector<Image> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(img.push_op(op::ExtractBand{.band = static_cast<std::uint8_t>(i)}));
  return out;
}

}  // namespace quarne::image
