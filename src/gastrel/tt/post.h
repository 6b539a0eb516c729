// The PostScript table: underline values, fixed pitch and glyph names.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gastrel/bytes.h"

namespace gastrel::tt {

struct PostTable {
  std::uint32_t version = 0;
  std::uint32_t isFixedPitch = 0;
  std::int16_t underlinePosition = 0;
  std::int16_t underlineThickness = 0;
  // Versions 2.0 and 2.5: per glyph, below 258 a standard Macintosh name,
  // else entry n - 258 of glyph_names (version 2.0 only).
  std::vector<std::uint16_t> glyph_name_index;
  std::vector<std::string> glyph_names;
};

// Absent when the table is shorter than its 16-byte header; never fails.
std::optional<PostTable> parse_post(Bytes table);

}  // namespace gastrel::tt
