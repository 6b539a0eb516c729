// The CSS colour-string parser: the 148 named colours of CSS Color Module
// Level 4, #rgb, #rgba, #rrggbb, #rrggbbaa, and rgb()/rgba()/hsl()/
// hsla() with numbers and percentages (comma- or space-separated, alpha after
// a fourth comma or a "/").
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quarne::color::css {

struct NamedColor {
  std::string_view name;
  std::uint8_t r, g, b;
};
// Sorted by name.
std::span<const NamedColor> named_colors();

// R, G, B, A in 0..1, or nothing when the text is not a colour.
std::optional<std::array<float, 4>> parse_css_color(std::string_view text);

}  // namespace quarne::color::css
