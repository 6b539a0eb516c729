// Loading a bitmap font from its metrics file and the glyph sheet beside it,
// with a one-entry cache of the last small font loaded.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarne/error.h"
#include "quarne/font/zudfont.h"

namespace quarne::font {

// Loads at most this many bytes of both files together are cached.
inline constexpr std::size_t ZUDFONT_CACHE_MAX_FILE_BYTES = 131'072;
// Sheets of this many pixels or more are never cached.
inline constexpr std::uint64_t ZUDFONT_CACHE_MAX_SHEET_PIXELS = 65'537;

struct ZudFontLoad {
  ZudFont font;
  std::string sheet_path;  // the glyph-sheet file the font was built from
};

// The metrics path with its final name's extension (and its dot) removed:
// "fonts/small.zud" gives "fonts/small"; ".hidden", "name" and ".." stay whole.
std::string zudfont_sheet_base_path(std::string_view metrics_path);

// Reads the metrics file, then tries the sheet beside it as .png, .gif and
// .pbm in that order. A sheet that cannot be read or decoded, or whose mode
// is neither "1" nor "L", is skipped; metrics and pixel errors are returned.
Result<ZudFontLoad> load_zudfont_from_path(std::string_view metrics_path);

// Stores copies of both files and the font as the cache's only entry when
// the files together hold at most ZUDFONT_CACHE_MAX_FILE_BYTES.
void remember_zudfont_load(std::span<const std::uint8_t> metrics,
                           std::span<const std::uint8_t> glyphs, const ZudFont& font);

}  // namespace quarne::font
