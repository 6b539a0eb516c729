// The sfnt 'BDF ' table: per strike, the properties of the X11 font it came from.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "gastrel/bitmap/properties.h"
#include "gastrel/bytes.h"

namespace gastrel {

struct SfntBdfStrike {
  std::vector<BdfPropertyEntry> properties;
  std::uint16_t ppem = 0;
};

struct SfntBdfTable {
  std::vector<SfntBdfStrike> strikes;
};

// Never fails: malformed data gives nullopt, and the face has no such table.
std::optional<SfntBdfTable> parse_sfnt_bdf_table(Bytes table);

}  // namespace gastrel
