// Opens a font with an embedded bitmap strike, sets the strike's size and
// loads every glyph from it; prints the best of N wall times in seconds and
// the glyph count.
#include <cstdio>
#include <cstdlib>

#include "bench_util.h"
#include "gastrel/glyph/face.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FONT [N]\n", argv[0]);
    return 2;
  }
  const auto bytes = bench::read_file(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::uint32_t glyphs = 0;
  const double ms = bench::best_ms(runs, [&] {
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
  if (ms < 0) {
    std::fprintf(stderr, "a glyph failed to load from the strike\n");
    return 1;
  }
  std::printf("%.6f %u\n", ms / 1000.0, glyphs);
  return 0;
}
