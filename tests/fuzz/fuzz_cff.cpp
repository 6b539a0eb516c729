// Opens a CFF or CFF2 face (collection face from the last byte) and loads
// every glyph unscaled and at 16 ppem: each load gives an error or a
// well-formed outline.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "gastrel/glyph/face.h"
#include "glyph_checks.h"

using namespace gastrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const std::uint64_t index = bytes[size - 1] & 0x3;
  auto face = Font::memory_face(Bytes(bytes, size - 1), index, 16.0f);
  if (!face || !face->data->has_cff_outlines()) return 0;
  const std::uint32_t glyphs = std::min<std::uint32_t>(face->data->maxp.numGlyphs + 1u, 256);
  for (std::uint32_t g = 0; g < glyphs; ++g) {
    if (auto o = face->data->load_glyph_outline_no_hinting(g); o) {
      const auto& out = **o;
      FUZZ_CHECK(!out.exact_points || out.exact_points->size() == out.points.size());
      FUZZ_CHECK(out.contour_ends.empty() || out.contour_ends.back() < out.points.size());
    }
    for (std::uint32_t flags : {LOAD_NO_SCALE, 0u, LOAD_NO_HINTING}) {
      GlyphTransform off;
      auto slot = Face::load_glyph_from_font(*face, g, flags, off);
      if (!slot) {
        (void)slot.error().display();
        continue;
      }
      FUZZ_CHECK(glyph_checks::outline_well_formed(*slot));
    }
  }
  return 0;
}
