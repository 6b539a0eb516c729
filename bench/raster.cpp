// Renders every glyph of a TrueType font at 16 ppem, unhinted, in one render
// mode from outlines scaled beforehand, reusing one scratch; prints the best of
// N per-glyph times in microseconds and the number of glyphs with an outline.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_util.h"
#include "gastrel/glyph/face.h"
#include "gastrel/raster/render.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FONT grey|mono|lcd [N]\n", argv[0]);
    return 2;
  }
  const auto bytes = bench::read_file(argv[1]);
  const std::uint8_t mode = !std::strcmp(argv[2], "mono") ? gastrel::RENDER_MONO
                            : !std::strcmp(argv[2], "lcd") ? gastrel::RENDER_LCD
                                                           : gastrel::RENDER_GREY;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  auto font = gastrel::Font::memory_face(bytes, 0, 16.0f);
  if (!font) return 1;
  std::vector<gastrel::LoadedOutline> outlines;
  for (std::uint32_t g = 0; g < font->data->maxp.numGlyphs; ++g) {
    gastrel::GlyphTransform off;
    auto slot = gastrel::Face::load_glyph_from_font(*font, g, gastrel::LOAD_NO_HINTING, off);
    if (slot && slot->render_outline && !slot->render_outline->points.empty()) {
      outlines.push_back(*slot->render_outline);
    }
  }
  gastrel::RasterScratch scratch;
  const double ms = bench::best_ms(runs, [&] {
    for (const auto& o : outlines) {
      auto b = gastrel::render_loaded_outline(o, o.left_px, o.bottom_px, o.top_px, mode, scratch);
      if (!b) return false;
    }
    return true;
  });
  if (ms < 0) {
    std::fprintf(stderr, "a glyph failed to render\n");
    return 1;
  }
  std::printf("%.4f %zu\n", ms * 1000.0 / double(outlines.size()), outlines.size());
  return 0;
}
