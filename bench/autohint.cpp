// Times the autohinter's per-face work: the glyph style coverage of a face
// and the measuring and scaling of one style's metrics at a new size.
// Prints the best of N wall times in milliseconds: coverage, then metrics per
// size, then the glyph count.
#include <cstdio>
#include <cstdlib>

#include "bench_util.h"
#include "gastrel/autohint/coverage.h"
#include "gastrel/font.h"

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
  if (coverage_ms < 0 || metrics_ms < 0) {
    std::fprintf(stderr, "measuring failed\n");
    return 1;
  }
  std::printf("%.4f %.4f %u\n", coverage_ms, metrics_ms / SIZES, unsigned{data.maxp.numGlyphs});
  return 0;
}
