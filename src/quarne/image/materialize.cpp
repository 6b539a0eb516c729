// The one road to an image's pixels. Computed states keep them in a
// once-only cell that copies share.
#include "quarne/image/image.h"

namespace quarne {

Result<SharedPixels> Image::materialized_shared() const {
  switch (state()) {
    case State::Loaded: return loaded()->pixels;
    case State::Paletted: {
      const auto& d = *paletted();
      return d.index_pixels->get_or_fill([&]() -> Result<SharedPixels> {
        auto plane = d.indices->clone();
        if (!plane) return fail(std::move(plane.error()));
        return std::make_shared<const raster::DynamicImage>(std::move(*plane));
      });
    }
    case State::Encoded:
    case State::Pipeline: {
      const SharedCell& cell = state() == State::Encoded ? encoded()->pixels : pipeline()->pixels;
      if (const auto* c = cell->peek()) return *c;
      // Decoding and pipeline evaluation are not part of this build yet; the
      // cell stays empty so a later evaluator can still fill it.
      return fail(ZudError::not_implemented("pixel evaluation is not available"));
    }
  }
  return fail(ZudError::internal("unknown image state"));
}

}  // namespace quarne
