// Bytecode hinting of DejaVu-like fonts: prints the best of N times for
// preparing a context (font and control-value programs) at one size, and
// for loading every glyph through the default loader in modes 0 and 1 with
// the context prepared, per glyph, in microseconds; then the glyph count.
#include <cstdio>
#include <cstdlib>

#include "bench_util.h"
#include "gastrel/glyph/face.h"
#include "gastrel/glyph/scaler.h"

int main(int argc, char** argv) {
  bench::FontArgs args;
  if (!bench::font_args(argc, argv, &args)) return 2;
  const auto& bytes = args.bytes;
  const int runs = args.runs;
  auto font = gastrel::Font::memory_face(bytes, 0, 16.0f);
  if (!font) return 1;
  const std::uint32_t glyphs = font->data->maxp.numGlyphs;
  const auto record = gastrel::scaler::bytecode_record(*font->data);
  constexpr int PREPARES = 200;
  const double prep_ms = bench::best_ms(runs, [&] {
    for (int i = 0; i < PREPARES; ++i) {
      if (!gastrel::scaler::prepare_native_bytecode_context(*font->data, record, 0)) return false;
    }
    return true;
  });
  double per_glyph_us[2] = {0, 0};
  for (const std::uint8_t mode : {0, 1}) {
    const std::uint32_t flags = mode == 1 ? gastrel::LOAD_TARGET_MONO : 0;
    gastrel::GlyphTransform off;
    if (!gastrel::Face::load_glyph_from_font(*font, 0, flags, off)) return 1;  // prepares the context
    const double ms = bench::best_ms(runs, [&] {
      for (std::uint32_t g = 0; g < glyphs; ++g) {
        gastrel::GlyphTransform t;
        if (!gastrel::Face::load_glyph_from_font(*font, g, flags, t)) return false;
      }
      return true;
    });
    if (ms < 0) {
      std::fprintf(stderr, "a glyph failed to load\n");
      return 1;
    }
    per_glyph_us[mode] = ms * 1000.0 / glyphs;
  }
  if (prep_ms < 0) return 1;
  std::printf("%.3f %.3f %.3f %u\n", prep_ms * 1000.0 / PREPARES, per_glyph_us[0], per_glyph_us[1], glyphs);
  return 0;
}
