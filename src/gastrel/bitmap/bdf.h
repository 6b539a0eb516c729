// BDF, the text form of X11 bitmap fonts: a validating pass over the
// structure, then a collecting pass for the name, size, bounding box,
// properties and character codes. Glyph bitmaps are checked for size only.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "gastrel/bitmap/bitmap_face.h"
#include "gastrel/bytes.h"
#include "gastrel/error.h"

namespace gastrel {

bool is_bdf_probe_keyword(std::string_view token);

// The first word of the first non-blank line; the caller has checked that
// the text is UTF-8.
std::optional<std::string_view> first_bdf_keyword(std::string_view text);

// The second and third words of a BBX line as unsigned 16-bit numbers.
std::pair<std::uint16_t, std::uint16_t> parse_bdf_bbx(std::string_view line);

// Reads a BDF font held as UTF-8 text.
FontResult<BitmapFaceSummary> read_bdf(std::string_view text);

}  // namespace gastrel
