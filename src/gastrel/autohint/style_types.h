// The shape of the autohinter's built-in script styles: per style its blue
// strings, its character ranges, its combining-mark ranges and its
// stem-width reference characters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace gastrel::autohint {

inline constexpr std::size_t STYLE_COUNT = 59;
// The style of glyphs no range reaches.
inline constexpr std::size_t FALLBACK_STYLE = 58;

// Blue string flags, as the table stores them.
inline constexpr std::uint64_t BLUE_STRING_TOP = 0x1;
inline constexpr std::uint64_t BLUE_STRING_SUB_TOP = 0x2;
inline constexpr std::uint64_t BLUE_STRING_NEUTRAL = 0x4;
inline constexpr std::uint64_t BLUE_STRING_X_HEIGHT = 0x8;
inline constexpr std::uint64_t BLUE_STRING_LONG = 0x10;
inline constexpr std::uint64_t BLUE_STRING_CAPITAL_BOTTOM = 0x20;
inline constexpr std::uint64_t BLUE_STRING_SMALL_BOTTOM = 0x40;

struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

struct BlueStringDef {
  std::span<const char32_t> chars;
  std::uint64_t flags;
};

struct StyleClass {
  std::string_view name;
  std::string_view tag;
  std::span<const BlueStringDef> blue_strings;
  std::span<const CodeRange> ranges;
  std::span<const CodeRange> nonbase_ranges;
  std::span<const char32_t> standard_chars;
};

}  // namespace gastrel::autohint
