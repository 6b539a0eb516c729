// Glyph sheets stored as PBM ("P1" text or "P4" binary) next to a bitmap
// font's metrics file.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/error.h"
#include "quarne/font/zudfont.h"

namespace quarne::font {

// The PBM reader's cursor. Whitespace is tab, LF, FF, CR and space (not VT);
// "#" starts a comment that runs to the next line feed.
struct PbmTokens {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  // The next token, or none at the end of the bytes.
  std::optional<std::string_view> next();
  // The raster of a "P4" file: one separator byte right after the height
  // token (CR LF counting as one), then the rest of the bytes.
  // `crlf` tells whether the separator was CR LF.
  Result<std::span<const std::uint8_t>> binary_raster(bool& crlf);
};

// Width or height: an unsigned 32-bit decimal (one leading "+" allowed), not 0.
// `what` is "width" or "height".
Result<std::uint32_t> parse_pbm_dimension(PbmTokens& tokens, std::string_view what);

// A mode "1" sheet image (a set bit, PBM's 0, is white: 255), or, for a
// "P4" raster cut short after a CR LF separator, a pending failure that the
// font reports when a mask is made.
Result<GlyphSheetSource> read_pbm_glyph_sheet(std::span<const std::uint8_t> bytes);

}  // namespace quarne::font
