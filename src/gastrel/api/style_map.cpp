// The glyph-style map handed to the autohinter with every glyph load: the
// style of the first script whose characters reach each glyph. It walks the
// codes the character map answers inside the scripts' ranges, once.
#include <algorithm>
#include <array>

#include "gastrel/api/face.h"
#include "gastrel/autohint/coverage.h"
#include "gastrel/autohint/style_table.h"

namespace gastrel::api {

namespace {

using autohint::STYLE_COUNT;

constexpr std::uint16_t UNASSIGNED = 0x1FFF;
constexpr std::uint16_t OWN_RANGES = 0x2000;
constexpr std::uint16_t NON_BASE = 0x4000;
constexpr std::uint16_t DIGIT = 0x8000;
constexpr std::uint16_t FALLBACK_STYLE_NUMBER = 86;

constexpr std::array<std::uint16_t, STYLE_COUNT> STYLE_NUMBERS = [] {
  std::array<std::uint16_t, STYLE_COUNT> out{};
  std::size_t i = 0;
  const auto run = [&](std::uint16_t first, std::uint16_t last) {
    for (std::uint16_t s = first; s <= last; ++s) out[i++] = s;
  };
  run(0, 12);
  run(22, 29);
  run(39, 47);
  run(58, 59);
  run(57, 57);
  run(60, 65);
  run(67, 86);
  return out;
}();

}  // namespace

std::uint16_t script_style_number(std::size_t entry) { return STYLE_NUMBERS[entry]; }

std::vector<std::uint16_t> glyph_style_map(const tt::CmapTable& cmap, std::uint16_t glyph_count) {
  std::vector<std::uint16_t> map(glyph_count, UNASSIGNED);
  std::vector<std::uint8_t> entry_of(glyph_count, STYLE_COUNT);
  // Pass 1: the first script reaching each glyph.
  autohint::for_each_styled_mapping(cmap, [&](std::uint32_t, std::uint32_t g, std::uint8_t entry) {
    if (g != 0 && g < glyph_count) entry_of[g] = std::min(entry_of[g], entry);
  });
  for (std::size_t g = 0; g < glyph_count; ++g) {
    if (entry_of[g] < STYLE_COUNT) map[g] = STYLE_NUMBERS[entry_of[g]] | OWN_RANGES;
  }
  // Pass 2: combining marks of the script that took the glyph.
  cmap.for_each_mapping_in(autohint::nonbase_codes(), [&](std::uint32_t c, std::uint32_t g) {
    if (g == 0 || g >= glyph_count || entry_of[g] == STYLE_COUNT) return;
    if (autohint::in_nonbase_ranges(entry_of[g], c)) map[g] |= NON_BASE;
  });
  for (char32_t d = U'0'; d <= U'9'; ++d) {
    const std::uint32_t g = cmap.char_index(d).value_or(0);
    if (g != 0 && g < glyph_count) map[g] |= DIGIT;
  }
  for (auto& v : map) {
    if ((v & UNASSIGNED) == UNASSIGNED) v = static_cast<std::uint16_t>((v & 0xE000) | FALLBACK_STYLE_NUMBER);
  }
  return map;
}

}  // namespace gastrel::api
