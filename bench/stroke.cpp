// Strokes every glyph slot outline of a TrueType font at 16 ppem, unhinted, with
// radius 64 and round joins, counting and exporting both borders; prints the
// best of N per-glyph times in microseconds and the number of glyphs stroked.
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "gastrel/api/convert.h"
#include "gastrel/api/glyph_slot.h"
#include "gastrel/api/stroker.h"

int main(int argc, char** argv) {
  bench::FontArgs args;
  if (!bench::font_args(argc, argv, &args)) return 2;
  using namespace gastrel::api;
  const int runs = args.runs;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(args.bytes));
  auto record = GT_New_Memory_Face_Owned(GT_EngineLibrary::standard(), bytes, 0, 0.0f);
  if (!record || GT_Apply_Char_Size(*record, 16) != 0) return 1;
  // The outlines the text layout strokes: each glyph slot's own.
  std::vector<GT_Outline> outlines;
  for (std::uint32_t g = 0; g < static_cast<std::uint32_t>(record->num_glyphs); ++g) {
    auto slot = GT_Load_Glyph(*record, g, static_cast<std::int32_t>(NO_HINTING));
    if (!slot || !slot->outline || slot->outline->points.empty()) continue;
    outlines.push_back(std::move(*slot->outline));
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
