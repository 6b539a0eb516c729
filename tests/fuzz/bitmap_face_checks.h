// What a face built by a bitmap-font reader must hold, shared by the PCF and
// BDF harnesses: counts and the character map consistent with the summary,
// every property text followed by a NUL (and free of NULs where it offers a
// NUL-terminated form), and glyph loads that fail or give a well-formed slot.
#pragma once
#include <algorithm>
#include <cstring>

#include "fuzz_util.h"
#include "gastrel/glyph/face.h"
#include "glyph_checks.h"

namespace bitmap_face_checks {

inline void check_face(gastrel::Bytes data, gastrel::BitmapFaceSummary summary, gastrel::FaceKind kind) {
  using namespace gastrel;
  const std::uint16_t glyphs = summary.glyph_count;
  auto face = Font::bitmap_face(data, 0, std::move(summary), kind, 12.0f);
  FUZZ_CHECK(face.has_value());
  const FontData& d = *face->data;
  FUZZ_CHECK(d.maxp.numGlyphs == (glyphs == 0xFFFF ? 0xFFFF : glyphs + 1));
  FUZZ_CHECK(d.head.units_per_em >= 1 && d.hhea.advanceWidthMax >= 1);
  const auto& map = d.cmap.format12.at(0);
  for (std::size_t i = 0; i < map.startCharCode.size(); ++i) {
    FUZZ_CHECK(map.glyphID[i] != 0);
    FUZZ_CHECK(i == 0 || map.startCharCode[i - 1] < map.startCharCode[i]);
  }
  for (const auto& p : face->properties) {
    // A BDF name may hold a NUL of its own; a NUL still follows it.
    FUZZ_CHECK(p.name.c_str()[p.name.view().size()] == '\0');
    if (const char* c = p.c_string()) FUZZ_CHECK(std::strlen(c) == p.text()->view().size());
  }
  const std::uint32_t count = std::min<std::uint32_t>(d.maxp.numGlyphs + 1u, 64);
  for (std::uint32_t g = 0; g < count; ++g) {
    for (std::uint32_t flags : {0u, LOAD_COLOR | LOAD_RENDER, LOAD_NO_SCALE}) {
      GlyphTransform off;
      auto slot = Face::load_glyph_from_font(*face, g, flags, off);
      if (!slot) {
        (void)slot.error().display();
        continue;
      }
      FUZZ_CHECK(glyph_checks::bitmap_well_formed(*slot));
    }
  }
  const SizeMetrics before = face->size_metrics;
  if (!face->request_size({SizeRequestType::Nominal, 20 * 64, 0, 0, 0})) FUZZ_CHECK(face->size_metrics == before);
}

}  // namespace bitmap_face_checks
