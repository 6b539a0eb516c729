// Builds the handle API's face record of one face of a font, best of N, and
// times character lookups through each of its charmaps. Prints
// "record MS STYLE_NS_PER_CODE MAPPED_CODES" and one "lookup FORMAT NS" line
// per charmap. Usage: bench_api_face FONT INDEX [N]
#include <cstdlib>

#include "bench_util.h"
#include "gastrel/api/face.h"

using namespace gastrel;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FONT INDEX [N]\n", argv[0]);
    return 2;
  }
  const auto bytes = bench::read_file(argv[1]);
  const auto index = static_cast<std::uint64_t>(std::atoi(argv[2]));
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
  auto font = Font::memory_face(bytes, index, 0);
  if (!font) {
    std::fprintf(stderr, "the font failed to open\n");
    return 1;
  }
  font->reset_size_to_undefined();
  api::GT_Face record;
  const double record_ms = bench::best_ms(runs, [&] {
    record = api::face_to_ffi(Face{font->clone(), {}});
    return true;
  });
  std::size_t mapped = 0;
  const gastrel::tt::UnicodeRange every_code[] = {{0, 0x10FFFF}};
  font->data->cmap.for_each_mapping_in(every_code, [&](std::uint32_t, std::uint32_t) { ++mapped; });
  const double style_ms = bench::best_ms(runs, [&] {
    return !api::glyph_style_map(font->data->cmap, font->data->maxp.numGlyphs).empty();
  });
  std::printf("record %.4f %.1f %zu\n", record_ms, style_ms * 1e6 / std::max<std::size_t>(mapped, 1), mapped);

  constexpr std::uint32_t CODES = 0x20000;
  const auto& records = font->data->cmap.records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    record.face->font.default_charmap = static_cast<std::int64_t>(i);
    std::uint64_t sum = 0;
    const double ms = bench::best_ms(std::max(1, runs / 3), [&] {
      for (std::uint32_t c = 0; c < CODES; ++c) sum += api::GT_Get_Char_Index(record, c);
      return true;
    });
    std::printf("lookup %u %.1f %llu\n", records[i].format, ms * 1e6 / CODES, static_cast<unsigned long long>(sum));
  }
  return 0;
}
