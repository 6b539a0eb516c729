// The OS/2 and Windows metrics table, every field up to version 5.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "gastrel/bytes.h"

namespace gastrel::tt {

struct Os2Table {
  std::uint16_t version = 0;
  std::int16_t xAvgCharWidth = 0;
  std::uint16_t usWeightClass = 0;
  std::uint16_t usWidthClass = 0;
  std::uint16_t fsType = 0;
  std::int16_t ySubscriptXSize = 0;
  std::int16_t ySubscriptYSize = 0;
  std::int16_t ySubscriptXOffset = 0;
  std::int16_t ySubscriptYOffset = 0;
  std::int16_t ySuperscriptXSize = 0;
  std::int16_t ySuperscriptYSize = 0;
  std::int16_t ySuperscriptXOffset = 0;
  std::int16_t ySuperscriptYOffset = 0;
  std::int16_t yStrikeoutSize = 0;
  std::int16_t yStrikeoutPosition = 0;
  std::int16_t sFamilyClass = 0;
  std::array<std::uint8_t, 10> panose{};
  std::uint32_t ulUnicodeRange1 = 0;
  std::uint32_t ulUnicodeRange2 = 0;
  std::uint32_t ulUnicodeRange3 = 0;
  std::uint32_t ulUnicodeRange4 = 0;
  std::array<std::uint8_t, 4> achVendID{};
  std::uint16_t fsSelection = 0;
  std::uint16_t usFirstCharIndex = 0;
  std::uint16_t usLastCharIndex = 0;
  std::int16_t sTypoAscender = 0;
  std::int16_t sTypoDescender = 0;
  std::int16_t sTypoLineGap = 0;
  std::uint16_t usWinAscent = 0;
  std::uint16_t usWinDescent = 0;
  std::uint32_t ulCodePageRange1 = 0;
  std::uint32_t ulCodePageRange2 = 0;
  std::int16_t sxHeight = 0;
  std::int16_t sCapHeight = 0;
  std::uint16_t usDefaultChar = 0;
  std::uint16_t usBreakChar = 0;
  std::uint16_t usMaxContext = 0;
  std::uint16_t usLowerOpticalPointSize = 0;
  std::uint16_t usUpperOpticalPointSize = 0;
};

// Absent below 78 bytes; later fields are read when the table holds them,
// whatever its version says. Never fails.
std::optional<Os2Table> parse_os2(Bytes table);

}  // namespace gastrel::tt
