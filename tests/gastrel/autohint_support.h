// Shared helpers of the autohinter tests: character maps and outlines built
// by hand, and a capture of the autohinter's trace lines.
#pragma once
#include <cstdint>
#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "gastrel/autohint/loader.h"
#include "gastrel/tables.h"
#include "support.h"

namespace gastrel_test {

// A format-4 map of single-code segments, each code to its glyph.
inline gastrel::tt::Format4Subtable format4_of(std::vector<std::pair<std::uint32_t, std::uint16_t>> codes) {
  gastrel::tt::Format4Subtable f;
  std::sort(codes.begin(), codes.end());
  codes.emplace_back(0xFFFF, 0);
  for (auto [c, g] : codes) {
    f.startCode.push_back(static_cast<std::uint16_t>(c));
    f.endCode.push_back(static_cast<std::uint16_t>(c));
    f.idDelta.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(g - c)));
    f.idRangeOffset.push_back(0);
  }
  f.idDelta.back() = 1;  // 0xFFFF maps to glyph 0
  return f;
}

inline gastrel::tt::Format12Subtable format12_of(std::vector<std::array<std::uint32_t, 3>> groups) {
  gastrel::tt::Format12Subtable f;
  for (auto [s, e, g] : groups) {
    f.startCharCode.push_back(s);
    f.endCharCode.push_back(e);
    f.glyphID.push_back(g);
  }
  return f;
}

struct Pt {
  std::int32_t x, y;
  bool on = true;
};

// An unscaled outline from contours of points.
inline gastrel::GlyphOutline outline_of(std::initializer_list<std::vector<Pt>> contours) {
  gastrel::GlyphOutline o;
  for (const auto& c : contours) {
    for (const auto& p : c) o.points.push_back({p.x, p.y, 0, static_cast<std::uint8_t>(p.on ? 1 : 0)});
    o.contour_ends.push_back(static_cast<std::uint16_t>(o.points.size() - 1));
  }
  o.contour_count = static_cast<std::uint16_t>(o.contour_ends.size());
  return o;
}

// The outline's own points as the scaled ones (measuring in font units).
inline std::vector<gastrel::autohint::ScaledPoint> unscaled(const gastrel::GlyphOutline& o) {
  std::vector<gastrel::autohint::ScaledPoint> s;
  for (const auto& p : o.points) s.push_back({p.x, p.y, p.on_curve});
  return s;
}

// Gives the data a long-format glyf table holding the outlines as glyphs 1,
// 2, ... (glyph 0 empty), and the glyph count to match.
inline void set_glyphs(gastrel::FontData& d, const std::vector<gastrel::GlyphOutline>& glyphs) {
  Be glyf, loca;
  loca.u32(0).u32(0);
  for (const auto& o : glyphs) {
    std::int32_t x0 = o.points[0].x, y0 = o.points[0].y, x1 = x0, y1 = y0;
    for (const auto& p : o.points) {
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    glyf.u16(o.contour_ends.size()).u16(x0 & 0xFFFF).u16(y0 & 0xFFFF).u16(x1 & 0xFFFF).u16(y1 & 0xFFFF);
    for (auto e : o.contour_ends) glyf.u16(e);
    glyf.u16(0);
    for (const auto& p : o.points) glyf.u8(p.on_curve ? 1 : 0);
    std::int32_t last = 0;
    for (const auto& p : o.points) glyf.u16((p.x - last) & 0xFFFF), last = p.x;
    last = 0;
    for (const auto& p : o.points) glyf.u16((p.y - last) & 0xFFFF), last = p.y;
    if (glyf.b.size() % 2) glyf.u8(0);
    loca.u32(glyf.b.size());
  }
  d.glyf_bytes = glyf.b;
  d.loca_bytes = loca.b;
  d.head.index_to_loc_format = 1;
  d.maxp.numGlyphs = static_cast<std::uint16_t>(glyphs.size() + 1);
}

// Collects the trace lines of the autohinter while it lives.
class TraceCapture : public LogCapture {
 public:
  TraceCapture() : LogCapture(common::log::Level::Trace, "autohint::pipeline") {}
};

}  // namespace gastrel_test
