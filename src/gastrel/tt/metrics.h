// The horizontal and vertical headers, horizontal metrics and maximum profile.
#pragma once
#include <cstdint>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"

namespace gastrel::tt {

struct HheaTable {
  std::int16_t ascender = 0;
  std::int16_t descender = 0;
  std::int16_t lineGap = 0;
  std::uint16_t advanceWidthMax = 0;
  std::uint16_t numberOfHMetrics = 0;
};

struct LongHorMetric {
  std::uint16_t advance_width;
  std::int16_t lsb;
};

struct HmtxTable {
  std::vector<LongHorMetric> long_metrics;
  std::vector<std::int16_t> left_side_bearings;

  // The glyph's left side bearing; 0 past both arrays.
  std::int16_t get(std::uint16_t glyph) const;
};

struct MaxpTable {
  std::uint16_t numGlyphs = 0;
  std::uint16_t maxPoints = 0;
  std::uint16_t maxContours = 0;
  std::uint16_t maxTwilightPoints = 0;
  std::uint16_t maxStorage = 0;
  std::uint16_t maxFunctionDefs = 0;
  std::uint16_t maxInstructionDefs = 0;
  std::uint16_t maxStackElements = 0;
  std::uint16_t maxComponentDepth = 0;
};

struct VheaTable {
  std::uint16_t advanceHeightMax = 0;
  std::uint16_t numOfLongVerMetrics = 0;
};

FontResult<HheaTable> parse_hhea(Bytes table);
FontResult<HmtxTable> parse_hmtx(Bytes table, std::uint16_t number_of_hmetrics,
                                 std::uint16_t num_glyphs);
// Handed every byte from the table's offset to the end of the font data.
FontResult<MaxpTable> parse_maxp(Bytes table);
FontResult<VheaTable> parse_vhea(Bytes table);

}  // namespace gastrel::tt
