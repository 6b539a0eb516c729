// PFR (Portable Font Resource) physical fonts: character codes, advances,
// resolutions and kerning pairs; glyph programs are not read.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"
#include "gastrel/type1/metadata.h"

namespace gastrel {

struct PfrKerningPair {
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  std::int32_t adjustment = 0;
  bool operator==(const PfrKerningPair&) const = default;
};

struct PfrFont {
  std::vector<std::int32_t> advances;
  std::vector<std::uint16_t> codes;
  std::vector<PfrKerningPair> kerning_pairs;
  std::int32_t bbox[4] = {0, 0, 0, 0};
  std::uint16_t outline_resolution = 0;
  std::uint16_t metrics_resolution = 0;
  std::uint8_t proportional = 0;
  std::uint8_t vertical = 0;

  // One physical font record; errors are the reason text alone.
  static std::expected<PfrFont, std::string> parse_physical(Bytes record);
};

// The font-level values a PFR face opens with: the name "PFR", the box,
// underline values from the outline resolution and the pitch.
Type1Metadata pfr_metadata(const PfrFont& font);

}  // namespace gastrel
