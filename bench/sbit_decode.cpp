// Opens a font with an embedded bitmap strike, sets the strike's size and
// loads every glyph from it; prints the best of N wall times in seconds and
// the glyph count.
#include "bench_util.h"
#include "gastrel/glyph/face.h"

int main(int argc, char** argv) {
  bench::FontArgs args;
  if (!bench::font_args(argc, argv, &args)) return 2;
  const auto& bytes = args.bytes;
  const int runs = args.runs;
  return bench::print_font_timing(runs, "a glyph failed to load from the strike", [&](std::uint32_t& glyphs) {
    auto font = gastrel::Font::memory_face(bytes, 0, 12.0f);
    if (!font || !font->data->sbit || font->data->sbit->strikes.empty()) return false;
    const auto& strike = font->data->sbit->strikes[0];
    if (!font->request_size({gastrel::SizeRequestType::Nominal, strike.ppem_x * 64, strike.ppem_y * 64, 0, 0})) {
      return false;
    }
    glyphs = font->data->maxp.numGlyphs;
    for (std::uint32_t g = 1; g < glyphs; ++g) {
      gastrel::GlyphTransform off;
      auto slot = gastrel::Face::load_glyph_from_font(*font, g, 0, off);
      if (!slot || !slot->bitmap) return false;
    }
    return true;
  });
}
