// Opens a face (named-instance bits from the input) and loads its glyphs
// unscaled, unhinted at 16 ppem and unexpanded: every load gives an error or
// a well-formed outline.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "gastrel/glyph/face.h"
#include "glyph_checks.h"

using namespace gastrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = bytes[size - 1];
  const std::uint64_t index = std::uint64_t(pick >> 4) << 16;
  auto face = Font::memory_face(Bytes(bytes, size - 1), index, 16.0f);
  if (!face) return 0;
  const std::uint32_t glyphs = std::min<std::uint32_t>(face->data->maxp.numGlyphs + 1u, 256);
  for (std::uint32_t g = 0; g < glyphs; ++g) {
    for (std::uint32_t flags : {LOAD_NO_SCALE, LOAD_NO_HINTING, LOAD_NO_RECURSE}) {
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
