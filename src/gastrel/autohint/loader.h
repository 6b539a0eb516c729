// Loading a glyph's outline into the autohinter's working record: points,
// contour rings, orientation, directions and the near and weak marks.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "gastrel/autohint/types.h"
#include "gastrel/tt/glyf.h"

namespace gastrel {
struct FontData;
}

namespace gastrel::autohint {

struct ScaledPoint {
  std::int32_t x = 0, y = 0;  // 26.6, or font units when measuring
  std::uint8_t on_curve = 1;
};

namespace loader {

// Fills the hints' points and contours. An outline whose contour ends do
// not ascend or pass its points, or with fewer scaled than outline points,
// is refused: the hints are left empty and the result is false.
bool reload(GlyphHints& hints, const GlyphOutline& outline, std::span<const ScaledPoint> scaled,
            std::int32_t units_per_em, std::int32_t offset);

// The unscaled outline of a glyph read straight from the glyf data, past the
// outline cache; none when the face has no glyf data or the glyph fails to load.
std::optional<std::shared_ptr<const GlyphOutline>> glyf_outline(FontData& data, std::uint16_t glyph);

}  // namespace loader
}  // namespace gastrel::autohint
