// Opens a font (glyf, CFF or CFF2) from its bytes at 16 ppem and loads every glyph
// unhinted; prints the best of N wall times in seconds and the glyph count.
#include "bench_util.h"
#include "gastrel/glyph/face.h"

int main(int argc, char** argv) {
  bench::FontArgs args;
  if (!bench::font_args(argc, argv, &args)) return 2;
  const auto& bytes = args.bytes;
  const int runs = args.runs;
  return bench::print_font_timing(runs, "a glyph failed to load", [&](std::uint32_t& glyphs) {
    auto font = gastrel::Font::memory_face(bytes, 0, 16.0f);
    if (!font) return false;
    glyphs = font->data->maxp.numGlyphs;
    for (std::uint32_t g = 0; g < glyphs; ++g) {
      gastrel::GlyphTransform off;
      if (!gastrel::Face::load_glyph_from_font(*font, g, gastrel::LOAD_NO_HINTING, off)) return false;
    }
    return true;
  });
}
