// Opens a BDF font from its bytes; prints the best of N wall times in
// seconds and the glyph count.
#include "bench_util.h"
#include "gastrel/font.h"

int main(int argc, char** argv) {
  bench::FontArgs args;
  if (!bench::font_args(argc, argv, &args)) return 2;
  const auto& bytes = args.bytes;
  const int runs = args.runs;
  return bench::print_font_timing(runs, "the font failed to open", [&](std::uint32_t& glyphs) {
    auto font = gastrel::Font::memory_face(bytes, 0, 12.0f);
    if (!font) return false;
    glyphs = font->data->maxp.numGlyphs;
    return true;
  });
}
