// The 'sbix' table: per-size glyph images tagged with a graphic type. No
// image type is decoded here; the glyph check says why a strike cannot
// supply an image, and MissingBitmap means it holds none for the glyph.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"
#include "gastrel/tt/directory.h"

namespace gastrel::tt {

struct SbixStrike {
  std::uint32_t strike_offset = 0;
  std::uint16_t ppem = 0;
  std::uint16_t resolution = 0;
};

struct SbixTable {
  std::vector<std::uint8_t> table_data;
  std::vector<SbixStrike> strikes;
  std::uint16_t flags = 0;

  // Why the first strike of the key ppem has no showable image for the glyph.
  FontError load_glyph_error(std::uint16_t glyph, std::uint16_t glyph_count, std::uint16_t key_ppem) const;
  bool has_strike(std::uint16_t ppem) const;
};

std::optional<SbixTable> parse_sbix(const std::vector<TableRecord>& records, Bytes font);

}  // namespace gastrel::tt
