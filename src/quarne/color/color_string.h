// Colour texts: the clamping parser for colours that are drawn or filled,
// and the non-clamping parser for colours that are reported, which keeps the
// integers of the "rgb(...)" and "rgba(...)" forms as written.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "quarne/error.h"

namespace quarne::color {

inline constexpr std::size_t MAX_COLOR_TEXT = 100;

Result<std::array<std::uint8_t, 4>> parse_color_str(std::string_view text);
Result<std::array<std::int32_t, 4>> parse_color_str_unclamped(std::string_view text);
// `text` without the Unicode white space around it.
std::string_view strip_white_space(std::string_view text);
// Whether a lower-cased "rgb(" text has three pieces of digits, each with an
// optional "%".
bool legacy_rgb_components_valid(std::string_view lower);

}  // namespace quarne::color
