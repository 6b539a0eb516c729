// The script styles and what follows from a style's tag: its writing system,
// its edge order, and the caller's style numbers.
#pragma once
#include <array>
#include <cstdint>

#include "gastrel/autohint/style_table.h"

namespace gastrel::autohint {

enum class WritingSystem : std::uint8_t { Latin, Cjk, Indic };

constexpr WritingSystem writing_system(std::string_view tag) {
  if (tag == "hani") return WritingSystem::Cjk;
  if (tag == "limb" || tag == "orya" || tag == "sylo" || tag == "tibt") return WritingSystem::Indic;
  return WritingSystem::Latin;
}

// Scripts whose letters hang from a headline list their vertical edges top first.
constexpr bool top_to_bottom(std::string_view tag) {
  return tag == "beng" || tag == "deva" || tag == "goth" || tag == "guru" || tag == "mong";
}

// The caller's style numbers (0 to 85) as table rows.
inline constexpr std::array<std::uint8_t, 86> PROPERTY_STYLE_MAP = [] {
  std::array<std::uint8_t, 86> m{};
  auto fill = [&](int from, int to, int first_row) {
    for (int v = from; v <= to; ++v) m[v] = static_cast<std::uint8_t>(first_row < 0 ? 58 : first_row + (v - from));
  };
  fill(0, 12, 0);
  fill(13, 21, -1);
  fill(22, 29, 13);
  fill(30, 38, -1);
  fill(39, 47, 21);
  fill(48, 56, -1);
  fill(57, 57, 32);
  fill(58, 58, 30);
  fill(59, 59, 31);
  fill(60, 65, 33);
  fill(66, 66, -1);
  fill(67, 85, 39);
  return m;
}();

}  // namespace gastrel::autohint
