// What every successful glyph load must hold, shared by the fuzz harness and
// the damaged-font tests.
#pragma once
#include "gastrel/glyph/slot.h"

namespace glyph_checks {

// Contour ends strictly increasing, the last one the final point, and the
// control box holding every point.
inline bool outline_well_formed(const gastrel::GlyphSlot& slot) {
  if (!slot.outline) return true;
  const auto& o = *slot.outline;
  if (o.contour_ends.size() != o.contour_count) return false;
  if (o.points.empty() || o.contour_ends.empty()) return o.points.empty() && o.contour_ends.empty();
  for (std::size_t i = 1; i < o.contour_ends.size(); ++i) {
    if (o.contour_ends[i] <= o.contour_ends[i - 1]) return false;
  }
  if (std::size_t{o.contour_ends.back()} + 1 != o.points.size()) return false;
  for (const auto& p : o.points) {
    if (p.x < slot.cbox.x_min || p.x > slot.cbox.x_max || p.y < slot.cbox.y_min || p.y > slot.cbox.y_max) return false;
  }
  return true;
}

// A bitmap's buffer holds exactly rows x pitch bytes.
inline bool bitmap_well_formed(const gastrel::GlyphSlot& slot) {
  if (!slot.bitmap) return true;
  const auto& b = *slot.bitmap;
  return b.rows >= 0 && b.pitch >= 0 && b.buffer.size() == std::size_t(b.rows) * std::size_t(b.pitch);
}

}  // namespace glyph_checks
