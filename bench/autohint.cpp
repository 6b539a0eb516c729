// Times the autohinter's per-face work: the glyph style coverage of a face
// the measuring and scaling of one style's metrics at a new size,
// and the hinting of every glyph at 16 px with the style metrics cached.
// Prints the best of N wall times in milliseconds: coverage, then metrics per
// size, then the glyph count, then microseconds per autohinted glyph.
#include <cstdio>
#include <cstdlib>

#include "bench_util.h"
#include "gastrel/autohint/coverage.h"
#include "gastrel/font.h"
#include "gastrel/glyph/face.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FONT [FACE] [N] [STYLE]\n", argv[0]);
    return 2;
  }
  const auto bytes = bench::read_file(argv[1]);
  const std::uint64_t face = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::size_t style = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 32;
  auto font = gastrel::Font::memory_face(bytes, face, 16.0f);
  if (!font) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const auto& data = *font->data;
  const double coverage_ms = bench::best_ms(runs, [&] {
    auto cov = gastrel::autohint::compute_coverage(data.cmap, data.maxp.numGlyphs);
    return cov.glyph_styles.size() == data.maxp.numGlyphs;
  });
  constexpr int SIZES = 16;
  font->autohint_globals.ensure_coverage();
  const double metrics_ms = bench::best_ms(runs, [&] {
    for (int s = 0; s < SIZES; ++s) {
      if (!font->request_size({gastrel::SizeRequestType::Nominal, 0, (9 + s) * 64, 0, 0})) return false;
      auto m = font->autohint_globals.get_metrics_for_style(style);
      if (!m || (style == 32 && m->axis[1].blues.empty())) return false;
    }
    return true;
  });
  auto hinted = gastrel::Font::memory_face(bytes, face, 16.0f);
  if (!hinted) return 1;
  const std::uint32_t glyphs = hinted->data->maxp.numGlyphs;
  auto load_all = [&] {
    for (std::uint32_t g = 0; g < glyphs; ++g) {
      gastrel::GlyphTransform off;
      if (!gastrel::Face::load_glyph_from_font(*hinted, g, gastrel::LOAD_FORCE_AUTOHINT, off)) return false;
    }
    return true;
  };
  load_all();  // the style metrics and outlines are cached from here on
  const double glyphs_ms = bench::best_ms(runs, load_all);
  if (coverage_ms < 0 || metrics_ms < 0 || glyphs_ms < 0) {
    std::fprintf(stderr, "measuring failed\n");
    return 1;
  }
  std::printf("%.4f %.4f %u %.3f\n", coverage_ms, metrics_ms / SIZES, unsigned{data.maxp.numGlyphs},
              glyphs_ms * 1000.0 / std::max<std::uint32_t>(glyphs, 1));
  return 0;
}
