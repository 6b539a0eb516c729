// Character maps: the usable subtables of 'cmap' (formats 4, 6, 12, 13 and
// 14) and the lookup from a code point to a glyph index.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"

namespace gastrel::tt {

struct CmapRecord {
  // Position in the per-format array of `format`. Encoding records that name
  // one subtable share one parsed subtable and so one position.
  std::size_t position = 0;
  std::uint32_t language = 0;  // 0xFFFFFFFF for format 14
  std::uint16_t platformID = 0;
  std::uint16_t encodingID = 0;
  std::uint16_t format = 0;
};

struct Format4Subtable {
  std::vector<std::uint16_t> endCode;
  std::vector<std::uint16_t> startCode;
  std::vector<std::int16_t> idDelta;
  std::vector<std::uint16_t> idRangeOffset;
  std::vector<std::uint16_t> glyphIdArray;
  std::uint16_t platformID = 0;
  std::uint16_t encodingID = 0;
  std::uint16_t language = 0;

  // The glyph of code c in segment i (found by the caller); absent when unmapped.
  std::optional<std::uint16_t> char_index_in_segment(std::size_t i, std::uint32_t c) const;
  // The first segment whose end is at or above c, else the last.
  std::size_t find_segment(std::uint32_t c) const;
};

struct Format6Subtable {
  std::vector<std::uint16_t> glyphIdArray;
  std::uint16_t platformID = 0;
  std::uint16_t encodingID = 0;
  std::uint16_t language = 0;
  std::uint16_t firstCode = 0;

  std::optional<std::uint16_t> char_index(std::uint32_t c) const;
};

// Format 12 maps a group to consecutive glyphs, format 13 to one glyph.
struct GroupSubtable {
  std::vector<std::uint32_t> startCharCode;
  std::vector<std::uint32_t> endCharCode;
  std::vector<std::uint32_t> glyphID;
  std::uint32_t language = 0;
  std::uint16_t platformID = 0;
  std::uint16_t encodingID = 0;

  // The first group holding c, searching in stored (ascending) order.
  std::optional<std::size_t> find_group(std::uint32_t c) const;
};
struct Format12Subtable : GroupSubtable {
  std::optional<std::uint32_t> char_index(std::uint32_t c) const;
};
struct Format13Subtable : GroupSubtable {
  std::optional<std::uint32_t> char_index(std::uint32_t c) const;
};

struct UnicodeRange {
  std::uint32_t first;
  std::uint32_t last;
  bool operator==(const UnicodeRange&) const = default;
};
struct UvsMapping {
  std::uint32_t code;
  std::uint16_t glyph;
  bool operator==(const UvsMapping&) const = default;
};

struct VariationSelectorRecord {
  // Selectors that name one UVS table share its decoded form.
  std::shared_ptr<const std::vector<UnicodeRange>> default_ranges;
  std::shared_ptr<const std::vector<UvsMapping>> non_default_mappings;
  std::uint32_t varSelector = 0;
  bool has_default_table = false;
  bool has_non_default_table = false;
};

struct Format14Subtable {
  std::vector<VariationSelectorRecord> records;
  std::uint16_t platformID = 0;
  std::uint16_t encodingID = 0;
};

struct CmapTable {
  std::vector<CmapRecord> records;
  std::vector<Format4Subtable> format4;
  std::vector<Format6Subtable> format6;
  std::vector<Format12Subtable> format12;
  std::vector<Format13Subtable> format13;
  std::vector<Format14Subtable> format14;

  // The glyph of code point c through the format 12 maps, then format 4.
  std::optional<std::uint32_t> char_index(std::uint32_t c) const;
};

// Fails only on a broken header; broken or unsupported subtables are
// logged at "gastrel::tt::cmap" and left out.
FontResult<CmapTable> parse_cmap(Bytes table);

// The record of the default Unicode map: UCS-4 first, then any Unicode map,
// each time the last one in the table.
std::optional<std::size_t> default_unicode_charmap_index(const std::vector<CmapRecord>& records);

}  // namespace gastrel::tt
