/*
 * Turns the table into per-strike property lists. The strike headers come first, then the 10-byte
 * items of all strikes in one run, then a string area that holds names and text values. The item
 * position carries over from one strike to the next, so strikes must be read in order.
 */
#include "gastrel/bitmap/sfnt_bdf.h"

namespace gastrel {

std::optional<SfntBdfTable> parse_sfnt_bdf_table(Bytes t) {
  const std::uint64_t len = t.size();
  if (len < 8 || be16_at(t, 0) != 1) return std::nullopt;
  const std::uint32_t strike_count = be16_at(t, 2);
  const std::uint64_t strings = be32_at(t, 4);
  const std::uint64_t items_start = 8 + 4 * std::uint64_t{strike_count};
  if (strings < items_start || strings >= len) return std::nullopt;

  StringArea area(t.subspan(strings));
  SfntBdfTable out;
  out.strikes.reserve(strike_count);
  std::uint64_t item = items_start;
  for (std::uint32_t s = 0; s < strike_count; ++s) {
    const std::uint16_t ppem = be16_at(t, 8 + 4 * s);
    const std::uint64_t count = be16_at(t, 8 + 4 * s + 2);
    if (item + 10 * count > strings) return std::nullopt;
    SfntBdfStrike strike;
    strike.ppem = ppem;
    for (std::uint64_t i = 0; i < count; ++i, item += 10) {
      // Every item lies before the strings, so all its bytes are inside the table.
      auto name = area.text_at(be32_at(t, item));
      if (!name) return std::nullopt;
      const std::uint16_t type = be16_at(t, item + 4);
      // The name is looked up before this test, so a failed lookup rejects the table even for an
      // item that would be skipped.
      if (!(type & 0x10)) continue;
      const std::uint32_t value = be32_at(t, item + 6);
      BdfPropertyEntry entry;
      entry.name = std::move(*name);
      switch (type & 0xF) {
        case 0:
        case 1: {
          auto text = area.text_at(value);
          if (!text) return std::nullopt;
          entry.value = std::move(*text);
          entry.nul_terminated = true;
          break;
        }
        case 2: entry.value = static_cast<std::int32_t>(value); break;
        case 3: entry.value = value; break;
        // Goes on with the next item; the loop header still advances item by 10.
        default: continue;
      }
      strike.properties.push_back(std::move(entry));
    }
    out.strikes.push_back(std::move(strike));
  }
  return out;
}

}  // namespace gastrel
