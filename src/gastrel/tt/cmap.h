// Character maps: the usable subtables of 'cmap' (formats 4, 6, 12, 13 and
// 14) and the lookup from a code point to a glyph index.
#pragma once
#include <cstdint>
#include <memory>
#include <algorithm>
#include <optional>
#include <span>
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
  // The first segment whose end is at or above c, else the last; bisected
  // when the end codes ascend.
  std::size_t find_segment(std::uint32_t c) const;
  // Set by `CmapTable::prepare_lookups` when the end codes never descend.
  bool ends_ascending = false;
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

  // The first group holding c, walking the groups in stored order and
  // stopping at the first that starts above c; bisected when the groups
  // ascend without overlapping, which gives the walk's answer.
  std::optional<std::size_t> find_group(std::uint32_t c) const;
  // Set by `CmapTable::prepare_lookups` when every group starts at or below
  // its end and ends below the next group's start.
  bool ascending = false;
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

  // Marks the subtables whose lookups can be bisected; the parser calls it,
  // as must anything else that fills a table.
  void prepare_lookups();

  // Calls fn(code, glyph) for every code inside `wanted` (ascending, disjoint
  // ranges) that `char_index` answers, in ascending order, with the glyph it
  // answers (0 and glyphs past the face's count included). Work is in
  // proportion to the codes answered inside `wanted` plus the subtables'
  // sizes: a damaged group that claims a billion codes costs nothing past
  // the wanted ranges.
  template <class Fn>
  void for_each_mapping_in(std::span<const UnicodeRange> wanted, Fn&& fn) const;
};

// The codes one subtable answers, cut into runs each answered by one group
// (format 12) or segment (format 4); ascending and disjoint.
struct AnswerRun {
  std::uint32_t first, last;
  std::size_t index;
};
std::vector<AnswerRun> group_answer_runs(const GroupSubtable& f);
std::vector<AnswerRun> segment_answer_runs(const Format4Subtable& f);

template <class Fn>
void CmapTable::for_each_mapping_in(std::span<const UnicodeRange> wanted, Fn&& fn) const {
  // One cursor per subtable, format 12 first: at each code the first cursor
  // standing on it answers, as `char_index` would.
  constexpr std::uint64_t DONE = std::uint64_t{1} << 32;
  struct Cursor {
    std::vector<AnswerRun> runs;
    const Format12Subtable* groups = nullptr;
    const Format4Subtable* segments = nullptr;
    std::size_t run = 0;
    std::uint64_t code = 0;  // the code it stands on; DONE when exhausted
    std::uint32_t glyph = 0;

    // Moves to the first answered code at or after `code`, looking no
    // further than `limit`; past it the cursor waits for the next range.
    void settle(std::uint64_t limit) {
      for (; run < runs.size(); ++run) {
        const AnswerRun& r = runs[run];
        code = std::max<std::uint64_t>(code, r.first);
        for (; code <= r.last; ++code) {
          if (code > limit) return;
          const auto c = static_cast<std::uint32_t>(code);
          if (groups) {
            glyph = groups->glyphID[r.index] + (c - groups->startCharCode[r.index]);
            return;
          }
          if (auto g = segments->char_index_in_segment(r.index, c)) {
            glyph = *g;
            return;
          }
        }
      }
      code = DONE;
    }
  };
  std::vector<Cursor> cursors;
  cursors.reserve(format12.size() + format4.size());
  for (const auto& f : format12) cursors.push_back({group_answer_runs(f), &f, nullptr});
  for (const auto& f : format4) cursors.push_back({segment_answer_runs(f), nullptr, &f});
  for (const UnicodeRange& w : wanted) {
    const std::uint64_t last = w.last;
    for (auto& k : cursors) {
      k.code = std::max<std::uint64_t>(k.code, w.first);
      k.settle(last);
    }
    while (true) {
      std::uint64_t low = last + 1;
      const Cursor* answer = nullptr;
      for (const auto& k : cursors) {
        if (k.code < low) {
          low = k.code;
          answer = &k;
        }
      }
      if (!answer) break;
      fn(static_cast<std::uint32_t>(low), answer->glyph);
      for (auto& k : cursors) {
        if (k.code == low) {
          ++k.code;
          k.settle(last);
        }
      }
    }
  }
}

// Fails only on a broken header; broken or unsupported subtables are
// logged at "gastrel::tt::cmap" and left out.
FontResult<CmapTable> parse_cmap(Bytes table);

// The record of the default Unicode map: UCS-4 first, then any Unicode map,
// each time the last one in the table.
std::optional<std::size_t> default_unicode_charmap_index(const std::vector<CmapRecord>& records);

}  // namespace gastrel::tt
