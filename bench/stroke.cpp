// Strokes every glyph outline of a TrueType font at 16 ppem, unhinted, with
// radius 64 and round joins, counting and exporting both borders; prints the
// best of N per-glyph times in microseconds and the number of glyphs stroked.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_util.h"
#include "gastrel/api/stroker.h"
#include "gastrel/glyph/face.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FONT [N]\n", argv[0]);
    return 2;
  }
  using namespace gastrel::api;
  const auto bytes = bench::read_file(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  auto font = gastrel::Font::memory_face(bytes, 0, 16.0f);
  if (!font) return 1;
  std::vector<GT_Outline> outlines;
  for (std::uint32_t g = 0; g < font->data->maxp.numGlyphs; ++g) {
    gastrel::GlyphTransform off;
    auto slot = gastrel::Face::load_glyph_from_font(*font, g, gastrel::LOAD_NO_HINTING, off);
    if (!slot || !slot->outline || slot->outline->points.empty()) continue;
    const auto& o = *slot->outline;
    GT_Outline out;
    for (std::size_t i = 0; i < o.points.size(); ++i) {
      out.points.push_back({o.points[i].x, o.points[i].y});
      out.tags.push_back(i < o.tags.size() ? o.tags[i] : o.points[i].tag);
    }
    out.contours = o.contour_ends;
    outlines.push_back(std::move(out));
  }
  const GT_Stroker stroker = GT_Stroker_Create();
  GT_Stroker_Configure(stroker, 64, STROKER_JOIN_ROUND, 0x10000);
  GT_Outline border;
  const double ms = bench::best_ms(runs, [&] {
    for (const auto& o : outlines) {
      if (GT_Stroker_ParseOutline(stroker, o) != 0 || !GT_Stroker_CountBorders(stroker)) return false;
      border.points.clear();
      border.tags.clear();
      border.contours.clear();
      GT_Stroker_ExportBorder(stroker, 0, border);
      GT_Stroker_ExportBorder(stroker, 1, border);
    }
    return true;
  });
  GT_Stroker_Done(stroker);
  if (ms < 0) {
    std::fprintf(stderr, "a glyph failed to stroke\n");
    return 1;
  }
  std::printf("%.4f %zu\n", ms * 1000.0 / double(outlines.size()), outlines.size());
  return 0;
}
