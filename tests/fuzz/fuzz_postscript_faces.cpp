// Opens PostScript-family fonts (PFB Type 1, CID-keyed resources, Type 42)
// and loads glyphs through the unscaled, scaled, grid-fitted and autohinted
// loaders: every load fails cleanly or gives a consistent slot.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "gastrel/glyph/face.h"
#include "glyph_checks.h"

using namespace gastrel;

namespace {

// Points a Type 1 program draws outside any contour stay in the outline,
// so only the contour ends are checked against the points.
bool ends_within_points(const GlyphSlot& slot) {
  if (!slot.outline) return true;
  const auto& o = *slot.outline;
  for (std::size_t i = 0; i < o.contour_ends.size(); ++i) {
    if (o.contour_ends[i] >= o.points.size()) return false;
    if (i > 0 && o.contour_ends[i] < o.contour_ends[i - 1]) return false;
  }
  return o.contour_ends.size() == o.contour_count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const Bytes data(bytes, size);
  auto font = Font::memory_face(data, 0, 14.0f);
  if (!font) {
    (void)font.error().display();
    return 0;
  }
  const FaceInfo info = font->face_info();
  FUZZ_CHECK(info.face_flags == font->face_flags());
  if (font->kind.variant == FaceKind::Type1) FUZZ_CHECK(info.num_glyphs == std::min<std::size_t>(font->type1_glyphs.size(), 0xFFFF));
  if (font->mm) {
    const std::int32_t design[] = {0, 500 << 16, -1};
    Face face{*font, {}};
    (void)face.set_var_design_coordinates(design);
    FUZZ_CHECK(face.font.mm_weights->size() == std::size_t{1} << font->mm->axes.size());
  }
  // Glyph loads cost work in proportion to their programs; a few hundred suffice.
  const std::uint32_t count = std::min<std::uint32_t>(info.num_glyphs, 256);
  for (std::uint32_t g = 0; g <= count; ++g) {
    for (std::uint32_t flags : {LOAD_NO_SCALE, LOAD_NO_HINTING, 0u, LOAD_FORCE_AUTOHINT, LOAD_FORCE_AUTOHINT | LOAD_TARGET_LIGHT,
                                LOAD_RENDER | LOAD_TARGET_MONO}) {
      GlyphTransform off;
      auto slot = Face::load_glyph_from_font(*font, g, flags, off);
      if (!slot) {
        (void)slot.error().display();
        continue;
      }
      FUZZ_CHECK(ends_within_points(*slot));
      FUZZ_CHECK(glyph_checks::bitmap_well_formed(*slot));
    }
  }
  return 0;
}
