// Reads the embedded bitmap strikes of an sfnt and decodes every glyph at
// every strike, as grey and as colour: each decode gives an error or a
// bitmap whose buffer is rows x pitch bytes. The face is then opened and
// every glyph loaded at each strike's ppem (and at each sbix strike's),
// with and without LOAD_COLOR, under the same rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>

#include "fuzz_util.h"
#include "gastrel/bitmap/sbit.h"
#include "gastrel/glyph/face.h"
#include "glyph_checks.h"

using namespace gastrel;

namespace {

void decode_strikes(Bytes data) {
  auto records = tt::parse_table_directory_at(data, 0);
  if (!records) return;
  auto table = tt::parse_sbit(*records, data);
  if (!table) return;
  const std::size_t strikes = std::min<std::size_t>(table->strikes.size(), 8);
  for (std::size_t s = 0; s < strikes; ++s) {
    for (std::uint32_t g = 0; g < 512; ++g) {
      auto bm = table->find_image(s, std::uint16_t(g));
      if (!bm) {
        (void)bm.error().display();
        continue;
      }
      FUZZ_CHECK(bm->pitch >= 0 && bm->buffer.size() == std::size_t(bm->rows) * std::size_t(bm->pitch));
      if (bm->flatten_bgra_to_gray()) {
        FUZZ_CHECK(bm->buffer.size() == std::size_t(bm->rows) * std::size_t(bm->pitch));
      }
    }
  }
}

void load_at_strikes(Bytes data) {
  auto face = Font::memory_face(data, 0, 12.0f);
  if (!face) return;
  std::set<std::pair<std::uint16_t, std::uint16_t>> sizes;
  if (face->data->sbit) {
    for (const auto& s : face->data->sbit->strikes) sizes.emplace(s.ppem_x, s.ppem_y);
  }
  if (face->data->sbix) {
    for (const auto& s : face->data->sbix->strikes) sizes.emplace(s.ppem, s.ppem);
  }
  std::size_t tried = 0;
  for (const auto& [x, y] : sizes) {
    if (++tried > 4) break;
    if (!face->request_size({SizeRequestType::Nominal, std::int64_t{x} * 64, std::int64_t{y} * 64, 0, 0})) continue;
    const std::uint32_t glyphs = std::min<std::uint32_t>(face->data->maxp.numGlyphs + 1u, 128);
    for (std::uint32_t g = 0; g < glyphs; ++g) {
      for (std::uint32_t flags : {0u, LOAD_COLOR}) {
        GlyphTransform off;
        auto slot = Face::load_glyph_from_font(*face, g, flags, off);
        if (!slot) {
          (void)slot.error().display();
          continue;
        }
        FUZZ_CHECK(glyph_checks::bitmap_well_formed(*slot));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const Bytes data(bytes, size);
  decode_strikes(data);
  load_at_strikes(data);
  return 0;
}
