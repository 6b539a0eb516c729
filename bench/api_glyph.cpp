// Loads every glyph of a font at 16 ppem with rendering through the handle
// API's GT_Load_Glyph and through the engine's glyph loader alone, best of
// N each, interleaved. Prints "FLAGS API_MS CORE_MS GLYPHS" for hinted and
// unhinted loads. Usage: bench_api_glyph FONT [N]
#include <memory>

#include "bench_util.h"
#include "gastrel/api/convert.h"
#include "gastrel/api/glyph_slot.h"

using namespace gastrel;

int main(int argc, char** argv) {
  bench::FontArgs args;
  if (!bench::font_args(argc, argv, &args)) return 2;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(args.bytes));
  auto record = api::GT_New_Memory_Face_Owned(api::GT_EngineLibrary::standard(), bytes, 0, 0.0f);
  if (!record || api::GT_Apply_Char_Size(*record, 16) != 0) {
    std::fprintf(stderr, "the font failed to open\n");
    return 1;
  }
  const auto glyphs = static_cast<std::uint32_t>(record->num_glyphs);
  for (const std::int32_t flags : {static_cast<std::int32_t>(api::RENDER),
                                   static_cast<std::int32_t>(api::RENDER | api::NO_HINTING)}) {
    const std::uint32_t core_bits = *api::load_flags_to_core(static_cast<std::uint32_t>(flags));
    double api_best = 1e30, core_best = 1e30;
    for (int run = 0; run < args.runs; ++run) {
      api_best = std::min(api_best, bench::best_ms(1, [&] {
        for (std::uint32_t g = 0; g < glyphs; ++g) {
          if (!api::GT_Load_Glyph(*record, g, flags)) return false;
        }
        return true;
      }));
      core_best = std::min(core_best, bench::best_ms(1, [&] {
        for (std::uint32_t g = 0; g < glyphs; ++g) {
          GlyphTransform none;
          if (!Face::load_glyph_from_font(record->face->font, g, core_bits, none)) return false;
        }
        return true;
      }));
      if (api_best < 0 || core_best < 0) {
        std::fprintf(stderr, "a glyph failed to load\n");
        return 1;
      }
    }
    std::printf("%d %.4f %.4f %u\n", flags, api_best, core_best, glyphs);
  }
  return 0;
}
