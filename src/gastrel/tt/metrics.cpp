#include "gastrel/tt/metrics.h"

#include <algorithm>
#include <string>

#include "common/alloc.h"

namespace gastrel::tt {

FontResult<HheaTable> parse_hhea(Bytes t) {
  if (t.size() < 36) return std::unexpected(FontError::invalid_truetype("hhea table too short (need 36 bytes)"));
  return HheaTable{be16s_at(t, 4), be16s_at(t, 6), be16s_at(t, 8), be16_at(t, 10), be16_at(t, 34)};
}

FontResult<VheaTable> parse_vhea(Bytes t) {
  if (t.size() < 36) return std::unexpected(FontError::invalid_truetype("vhea table too short (need 36 bytes)"));
  return VheaTable{be16_at(t, 10), be16_at(t, 34)};
}

FontResult<HmtxTable> parse_hmtx(Bytes t, std::uint16_t number_of_hmetrics, std::uint16_t num_glyphs) {
  if (number_of_hmetrics == 0 || number_of_hmetrics > num_glyphs) {
    return std::unexpected(FontError::invalid_truetype("hmtx: num_hmetrics out of range"));
  }
  const std::size_t n_long = number_of_hmetrics;
  const std::size_t n_short = num_glyphs - number_of_hmetrics;
  const std::size_t needed = 4 * n_long + 2 * n_short;
  if (t.size() < needed) {
    return std::unexpected(FontError::invalid_truetype("hmtx table too short: need " + std::to_string(needed) +
                                                       " bytes, have " + std::to_string(t.size())));
  }
  HmtxTable out;
  if (!common::try_reserve(out.long_metrics, n_long) || !common::try_reserve(out.left_side_bearings, n_short)) {
    return std::unexpected(FontError::array_too_large());
  }
  for (std::size_t i = 0; i < n_long; ++i) out.long_metrics.push_back({be16_at(t, 4 * i), be16s_at(t, 4 * i + 2)});
  for (std::size_t i = 0; i < n_short; ++i) out.left_side_bearings.push_back(be16s_at(t, 4 * n_long + 2 * i));
  return out;
}

std::int16_t HmtxTable::get(std::uint16_t glyph) const {
  if (glyph < long_metrics.size()) return long_metrics[glyph].lsb;
  const std::size_t rest = glyph - long_metrics.size();
  return rest < left_side_bearings.size() ? left_side_bearings[rest] : 0;
}

FontResult<MaxpTable> parse_maxp(Bytes t) {
  MaxpTable m;
  if (t.size() < 6) return m;
  if (be32_at(t, 0) < 0x00010000) {
    m.numGlyphs = be16_at(t, 4);
    return m;
  }
  if (t.size() < 32) {
    return std::unexpected(FontError::invalid_truetype("maxp version 1 table too short (need 32 bytes)"));
  }
  m.numGlyphs = be16_at(t, 4);
  m.maxPoints = be16_at(t, 6);
  m.maxContours = be16_at(t, 8);
  m.maxTwilightPoints = be16_at(t, 16);
  m.maxStorage = be16_at(t, 18);
  // Fonts that declare fewer function definitions than they use are common.
  m.maxFunctionDefs = std::max<std::uint16_t>(be16_at(t, 20), 64);
  m.maxInstructionDefs = be16_at(t, 22);
  m.maxStackElements = be16_at(t, 24);
  m.maxComponentDepth = be16_at(t, 30);
  return m;
}

}  // namespace gastrel::tt
