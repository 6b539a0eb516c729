// Opens a BDF font from its bytes; prints the best of N wall times in
// seconds and the glyph count.
#include <cstdio>
#include <cstdlib>

#include "bench_util.h"
#include "gastrel/font.h"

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
    if (!font) return false;
    glyphs = font->data->maxp.numGlyphs;
    return true;
  });
  if (ms < 0) {
    std::fprintf(stderr, "the font failed to open\n");
    return 1;
  }
  std::printf("%.6f %u\n", ms / 1000.0, glyphs);
  return 0;
}
