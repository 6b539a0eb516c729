#include "gastrel/tt/cmap.h"

#include <string>
#include <unordered_map>

#include "common/alloc.h"
#include "common/format.h"
#include "common/log.h"
#include "common/no_destructor.h"

namespace gastrel::tt {

namespace {

constexpr const char* LOG_TARGET = "gastrel::tt::cmap";

FontError bad(const char* text) { return FontError::invalid_truetype(text); }

// Reads n big-endian u16 values at off into out.
template <class T>
bool read_u16_array(Bytes t, std::size_t off, std::size_t n, std::vector<T>& out) {
  if (!common::try_reserve(out, n)) return false;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<T>(be16_at(t, off + 2 * i)));
  return true;
}

// How many bytes the subtable parsers may decode in all. Distinct subtables,
// and the UVS tables inside one, may overlap, and each would decode the
// shared bytes again: real tables read each byte about once, so a small
// multiple of the table's size bounds memory and work on hostile ones.
class ReadBudget {
 public:
  explicit ReadBudget(std::size_t table_length) : left_(8 * std::uint64_t{table_length} + 0x10000) {}
  FontResult<void> take(std::uint16_t format, std::uint64_t n) {
    if (n > left_) {
      left_ = 0;
      return std::unexpected(FontError::invalid_truetype(
          common::format("cmap format {}: overlapping subtables exceed the table's size", format)));
    }
    left_ -= n;
    return {};
  }

 private:
  std::uint64_t left_;
};

// One subtable: its bytes from its offset to the end of the table.
struct Sub {
  Bytes rest;
  std::uint16_t platform;
  std::uint16_t encoding;
  ReadBudget& budget;
};

FontResult<Format4Subtable> parse_format4(const Sub& sub) {
  const Bytes r = sub.rest;
  if (r.size() < 14) return std::unexpected(bad("cmap format 4: too short"));
  const std::size_t length = be16_at(r, 2);
  if (length > r.size()) return std::unexpected(bad("cmap format 4: length exceeds data"));
  const std::size_t seg_count = be16_at(r, 6) / 2;
  if (seg_count == 0) return std::unexpected(bad("cmap format 4: zero segments"));
  if (16 + 8 * seg_count > length) return std::unexpected(bad("cmap format 4: segment arrays exceed length"));
  if (auto ok = sub.budget.take(4, length); !ok) return std::unexpected(std::move(ok.error()));
  Format4Subtable f;
  f.platformID = sub.platform;
  f.encodingID = sub.encoding;
  f.language = be16_at(r, 4);
  const std::size_t glyph_start = 16 + 8 * seg_count;
  if (!read_u16_array(r, 14, seg_count, f.endCode) ||
      !read_u16_array(r, 16 + 2 * seg_count, seg_count, f.startCode) ||
      !read_u16_array(r, 16 + 4 * seg_count, seg_count, f.idDelta) ||
      !read_u16_array(r, 16 + 6 * seg_count, seg_count, f.idRangeOffset) ||
      !read_u16_array(r, glyph_start, (length - glyph_start) / 2, f.glyphIdArray)) {
    return std::unexpected(FontError::array_too_large());
  }
  if (f.endCode.back() != 0xFFFF) return std::unexpected(bad("cmap format 4: missing terminal segment"));
  for (std::size_t i = 0; i < seg_count; ++i) {
    if (f.idRangeOffset[i] == 0) continue;
    const std::size_t o = f.idRangeOffset[i] / 2;
    if (f.endCode[i] < f.startCode[i]) return std::unexpected(bad("cmap format 4: segment end precedes start"));
    if (o < seg_count - i) return std::unexpected(bad("cmap format 4: range offset precedes glyph array"));
    if (i + o + (f.endCode[i] - f.startCode[i]) - seg_count >= f.glyphIdArray.size()) {
      return std::unexpected(bad("cmap format 4: range offset exceeds glyph array"));
    }
  }
  return f;
}

FontResult<Format6Subtable> parse_format6(const Sub& sub) {
  const Bytes r = sub.rest;
  if (r.size() < 10) return std::unexpected(bad("cmap format 6: too short"));
  const std::size_t length = be16_at(r, 2);
  if (length > r.size()) return std::unexpected(bad("cmap format 6: length exceeds data"));
  if (length < 10) return std::unexpected(bad("cmap format 6: length too short"));
  const std::size_t count = be16_at(r, 8);
  if (length < 10 + 2 * count) return std::unexpected(bad("cmap format 6: glyph array exceeds length"));
  if (auto ok = sub.budget.take(6, 2 * count); !ok) return std::unexpected(std::move(ok.error()));
  Format6Subtable f;
  f.platformID = sub.platform;
  f.encodingID = sub.encoding;
  f.language = be16_at(r, 4);
  f.firstCode = be16_at(r, 6);
  if (!read_u16_array(r, 10, count, f.glyphIdArray)) return std::unexpected(FontError::array_too_large());
  return f;
}

// Formats 12 and 13 share the group layout; format 13 also has a length
// check and requires ascending, disjoint groups.
template <class T, int FORMAT>
FontResult<T> parse_groups(const Sub& sub) {
  constexpr bool F13 = FORMAT == 13;
  const Bytes r = sub.rest;
  if (r.size() < 16) return std::unexpected(bad(F13 ? "cmap format 13: too short" : "cmap format 12: too short"));
  const std::uint64_t num_groups = be32_at(r, 12);
  std::uint64_t limit = r.size();
  if constexpr (F13) {
    const std::uint64_t length = be32_at(r, 4);
    if (length > r.size()) return std::unexpected(bad("cmap format 13: length exceeds data"));
    if (length < 16) return std::unexpected(bad("cmap format 13: truncated header"));
    limit = length;
  }
  if (limit < 16 + 12 * num_groups) {
    return std::unexpected(bad(F13 ? "cmap format 13: groups overflow" : "cmap format 12: groups overflow"));
  }
  if (auto ok = sub.budget.take(FORMAT, 12 * num_groups); !ok) return std::unexpected(std::move(ok.error()));
  T f;
  f.platformID = sub.platform;
  f.encodingID = sub.encoding;
  f.language = be32_at(r, 8);
  if (!common::try_reserve(f.startCharCode, num_groups) || !common::try_reserve(f.endCharCode, num_groups) ||
      !common::try_reserve(f.glyphID, num_groups)) {
    return std::unexpected(FontError::array_too_large());
  }
  for (std::size_t g = 0; g < num_groups; ++g) {
    const std::size_t o = 16 + 12 * g;
    const std::uint32_t start = be32_at(r, o);
    const std::uint32_t end = be32_at(r, o + 4);
    if constexpr (F13) {
      if (start > end || (g > 0 && start <= f.endCharCode.back())) {
        return std::unexpected(bad("cmap format 13: invalid or unordered groups"));
      }
    }
    f.startCharCode.push_back(start);
    f.endCharCode.push_back(end);
    f.glyphID.push_back(be32_at(r, o + 8));
  }
  return f;
}

// One Default or Non-Default UVS table at d inside a format 14 subtable of
// the given length; decoded once however many selectors name it.
template <class Entry>
FontResult<std::shared_ptr<const std::vector<Entry>>> parse_uvs_table(Bytes r, std::size_t length,
                                                                     std::size_t d, ReadBudget& budget) {
  constexpr bool DEFAULT = std::is_same_v<Entry, UnicodeRange>;
  constexpr std::size_t SIZE = DEFAULT ? 4 : 5;
  if (length - d < 4) {
    return std::unexpected(bad(DEFAULT ? "cmap format 14: default UVS count missing"
                                       : "cmap format 14: non-default UVS count missing"));
  }
  const std::uint64_t count = be32_at(r, d);
  if ((length - d - 4) / SIZE < count) {
    return std::unexpected(bad(DEFAULT ? "cmap format 14: default UVS records exceed length"
                                       : "cmap format 14: non-default UVS records exceed length"));
  }
  if (auto ok = budget.take(14, SIZE * count); !ok) return std::unexpected(std::move(ok.error()));
  auto out = std::make_shared<std::vector<Entry>>();
  if (!common::try_reserve(*out, count)) return std::unexpected(FontError::array_too_large());
  std::uint32_t next_min = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t o = d + 4 + SIZE * i;
    const std::uint32_t code = be24_at(r, o);
    if constexpr (DEFAULT) {
      const std::uint32_t last = code + r[o + 3];
      if (last > 0x10FFFF) return std::unexpected(bad("cmap format 14: default UVS range exceeds Unicode"));
      if (code < next_min) return std::unexpected(bad("cmap format 14: default UVS ranges out of order"));
      out->push_back({code, last});
      next_min = last + 1;
    } else {
      if (code > 0x10FFFF) return std::unexpected(bad("cmap format 14: non-default UVS codepoint exceeds Unicode"));
      if (code < next_min) return std::unexpected(bad("cmap format 14: non-default UVS mappings out of order"));
      out->push_back({code, be16_at(r, o + 3)});
      next_min = code + 1;
    }
  }
  return std::shared_ptr<const std::vector<Entry>>(std::move(out));
}

// The UVS tables of one format 14 subtable by offset: each is decoded once
// and shared by the selectors that name it; offset 0 gives an empty one.
template <class Entry>
class UvsTables {
 public:
  using Shared = std::shared_ptr<const std::vector<Entry>>;
  FontResult<Shared> at(Bytes r, std::size_t length, std::uint32_t offset, ReadBudget& budget) {
    if (offset == 0) return *NONE;
    Shared& cached = by_offset_[offset];
    if (!cached) {
      auto parsed = parse_uvs_table<Entry>(r, length, offset, budget);
      if (!parsed) return parsed;
      cached = std::move(*parsed);
    }
    return cached;
  }

 private:
  // Made at load rather than behind a first-use guard a fork could leave taken.
  static inline const common::NoDestructor<Shared> NONE{std::make_shared<const std::vector<Entry>>()};
  std::unordered_map<std::uint32_t, Shared> by_offset_;
};

FontResult<Format14Subtable> parse_format14(const Sub& sub) {
  const Bytes r = sub.rest;
  if (r.size() < 10) return std::unexpected(bad("cmap format 14: too short"));
  const std::uint64_t length = be32_at(r, 2);
  if (length < 10) return std::unexpected(bad("cmap format 14: length too short"));
  if (length > r.size()) return std::unexpected(bad("cmap format 14: length exceeds data"));
  const std::uint64_t count = be32_at(r, 6);
  if ((length - 10) / 11 < count) {
    return std::unexpected(bad("cmap format 14: variation selector records exceed length"));
  }
  if (auto ok = sub.budget.take(14, 11 * count); !ok) return std::unexpected(std::move(ok.error()));
  Format14Subtable f;
  f.platformID = sub.platform;
  f.encodingID = sub.encoding;
  if (!common::try_reserve(f.records, count)) return std::unexpected(FontError::array_too_large());
  UvsTables<UnicodeRange> default_tables;
  UvsTables<UvsMapping> non_default_tables;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t o = 10 + 11 * i;
    VariationSelectorRecord rec;
    rec.varSelector = be24_at(r, o);
    const std::uint32_t d = be32_at(r, o + 3);
    const std::uint32_t n = be32_at(r, o + 7);
    if (d >= length || n >= length) return std::unexpected(bad("cmap format 14: UVS table offset out of range"));
    const std::uint32_t min_selector = i == 0 ? 1 : f.records.back().varSelector + 1;
    if (rec.varSelector < min_selector) {
      return std::unexpected(bad("cmap format 14: variation selectors out of order"));
    }
    rec.has_default_table = d != 0;
    rec.has_non_default_table = n != 0;
    auto ranges = default_tables.at(r, length, d, sub.budget);
    if (!ranges) return std::unexpected(std::move(ranges.error()));
    auto mappings = non_default_tables.at(r, length, n, sub.budget);
    if (!mappings) return std::unexpected(std::move(mappings.error()));
    rec.default_ranges = std::move(*ranges);
    rec.non_default_mappings = std::move(*mappings);
    f.records.push_back(std::move(rec));
  }
  return f;
}

// Appends a parsed subtable to its array; the position it was stored at.
template <class T>
FontResult<std::size_t> store(FontResult<T> parsed, std::vector<T>& into) {
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!common::try_reserve(into, into.size() + 1)) return std::unexpected(FontError::array_too_large());
  into.push_back(std::move(*parsed));
  return into.size() - 1;
}

FontResult<std::size_t> parse_subtable(std::uint16_t format, const Sub& sub, CmapTable& out) {
  switch (format) {
    case 4: return store(parse_format4(sub), out.format4);
    case 6: return store(parse_format6(sub), out.format6);
    case 12: return store(parse_groups<Format12Subtable, 12>(sub), out.format12);
    case 13: return store(parse_groups<Format13Subtable, 13>(sub), out.format13);
    default: return store(parse_format14(sub), out.format14);
  }
}

std::uint32_t subtable_language(std::uint16_t format, Bytes r) {
  switch (format) {
    case 4:
    case 6: return be16_at(r, 4);
    case 12:
    case 13: return be32_at(r, 8);
    default: return 0xFFFFFFFF;
  }
}

bool supported(std::uint16_t format) {
  return format == 4 || format == 6 || format == 12 || format == 13 || format == 14;
}

}  // namespace

FontResult<CmapTable> parse_cmap(Bytes t) {
  if (t.size() < 4) return std::unexpected(bad("cmap table too short"));
  const std::size_t num_tables = be16_at(t, 2);
  if (t.size() < 4 + 8 * num_tables) return std::unexpected(bad("cmap: encoding records overflow"));
  CmapTable out;
  // Each distinct subtable offset is parsed once: its position, or its error.
  std::unordered_map<std::uint32_t, FontResult<std::size_t>> parsed_at;
  ReadBudget budget(t.size());
  for (std::size_t i = 0; i < num_tables; ++i) {
    const std::size_t e = 4 + 8 * i;
    const std::uint16_t platform = be16_at(t, e);
    const std::uint16_t encoding = be16_at(t, e + 2);
    const std::uint32_t s = be32_at(t, e + 4);
    if (!fits(t, s, 2)) continue;
    const Bytes rest = t.subspan(s);
    const std::uint16_t format = be16_at(rest, 0);
    if (!supported(format)) {
      ZLOG(Warn, LOG_TARGET, common::format("[cmap] unsupported format {}: ignoring charmap record", format));
      continue;
    }
    auto it = parsed_at.find(s);
    if (it == parsed_at.end()) {
      it = parsed_at.emplace(s, parse_subtable(format, Sub{rest, platform, encoding, budget}, out)).first;
    }
    if (!it->second) {
      ZLOG(Warn, LOG_TARGET,
           common::format("[cmap] format {} parse failed: {}", format, it->second.error().display()));
      continue;
    }
    if (!common::try_reserve(out.records, out.records.size() + 1)) {
      return std::unexpected(FontError::array_too_large());
    }
    // A header that parsed holds its language field.
    out.records.push_back({*it->second, subtable_language(format, rest), platform, encoding, format});
  }
  out.prepare_lookups();
  return out;
}

std::size_t Format4Subtable::find_segment(std::uint32_t c) const {
  if (ends_ascending) {
    const auto i = static_cast<std::size_t>(std::partition_point(endCode.begin(), endCode.end(),
                                                                 [c](std::uint16_t e) { return e < c; }) -
                                            endCode.begin());
    return i < endCode.size() ? i : (endCode.empty() ? 0 : endCode.size() - 1);
  }
  for (std::size_t i = 0; i < endCode.size(); ++i) {
    if (endCode[i] >= c) return i;
  }
  return endCode.empty() ? 0 : endCode.size() - 1;
}

std::optional<std::uint16_t> Format4Subtable::char_index_in_segment(std::size_t i, std::uint32_t c) const {
  if (i >= startCode.size() || c < startCode[i]) return std::nullopt;
  if (idRangeOffset[i] == 0) return static_cast<std::uint16_t>(c + static_cast<std::uint16_t>(idDelta[i]));
  const std::uint64_t pos = std::uint64_t{i} + (c - startCode[i]) + idRangeOffset[i] / 2 - startCode.size();
  // In range for every code of the segment (checked at parse time); a caller
  // passing a code past the segment's end gets nothing.
  if (pos >= glyphIdArray.size()) return std::nullopt;
  const std::uint16_t g = glyphIdArray[pos];
  if (g == 0) return std::nullopt;
  return static_cast<std::uint16_t>(g + static_cast<std::uint16_t>(idDelta[i]));
}

std::optional<std::uint16_t> Format6Subtable::char_index(std::uint32_t c) const {
  if (c >= 0x10000 || c < firstCode || c - firstCode >= glyphIdArray.size()) return std::nullopt;
  const std::uint16_t g = glyphIdArray[c - firstCode];
  if (g == 0) return std::nullopt;
  return g;
}

std::optional<std::size_t> GroupSubtable::find_group(std::uint32_t c) const {
  if (ascending) {
    const auto after = std::upper_bound(startCharCode.begin(), startCharCode.end(), c);
    if (after == startCharCode.begin()) return std::nullopt;
    const auto g = static_cast<std::size_t>(after - startCharCode.begin()) - 1;
    if (c <= endCharCode[g]) return g;
    return std::nullopt;
  }
  for (std::size_t g = 0; g < startCharCode.size(); ++g) {
    if (startCharCode[g] > c) break;
    if (c <= endCharCode[g]) return g;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> Format12Subtable::char_index(std::uint32_t c) const {
  const auto g = find_group(c);
  if (!g) return std::nullopt;
  return glyphID[*g] + (c - startCharCode[*g]);
}

std::optional<std::uint32_t> Format13Subtable::char_index(std::uint32_t c) const {
  const auto g = find_group(c);
  if (!g) return std::nullopt;
  return glyphID[*g];
}

std::optional<std::uint32_t> CmapTable::char_index(std::uint32_t c) const {
  for (const auto& f : format12) {
    if (auto g = f.char_index(c)) return g;
  }
  if (c >= 0x10000) return std::nullopt;
  for (const auto& f : format4) {
    if (f.endCode.empty()) continue;
    if (auto g = f.char_index_in_segment(f.find_segment(c), c)) return *g;
  }
  return std::nullopt;
}

void CmapTable::prepare_lookups() {
  for (auto& f : format4) f.ends_ascending = std::is_sorted(f.endCode.begin(), f.endCode.end());
  const auto mark = [](GroupSubtable& f) {
    bool ok = true;
    for (std::size_t i = 0; ok && i < f.startCharCode.size(); ++i) {
      ok = f.startCharCode[i] <= f.endCharCode[i] &&
           (i + 1 == f.startCharCode.size() || f.endCharCode[i] < f.startCharCode[i + 1]);
    }
    f.ascending = ok;
  };
  for (auto& f : format12) mark(f);
  for (auto& f : format13) mark(f);
}

// Group i answers c when c lies in it, no earlier group starts above c and
// no earlier group holds c: from the largest start so far, past every
// earlier end, up to its own end.
std::vector<AnswerRun> group_answer_runs(const GroupSubtable& f) {
  std::vector<AnswerRun> out;
  std::uint64_t max_start = 0, past_ends = 0;
  for (std::size_t i = 0; i < f.startCharCode.size(); ++i) {
    max_start = std::max<std::uint64_t>(max_start, f.startCharCode[i]);
    const std::uint64_t from = std::max(max_start, past_ends), to = f.endCharCode[i];
    if (from <= to) out.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), i});
    past_ends = std::max(past_ends, to + 1);
  }
  return out;
}

// Segment i is searched for the codes past every earlier end up to its own
// end, the last segment also for the codes past every end; a segment
// answers none of them below its start.
std::vector<AnswerRun> segment_answer_runs(const Format4Subtable& f) {
  std::vector<AnswerRun> out;
  const std::size_t n = std::min(f.endCode.size(), f.startCode.size());
  std::uint64_t past_ends = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t from = std::max<std::uint64_t>(past_ends, f.startCode[i]), to = f.endCode[i];
    if (from <= to) out.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), i});
    past_ends = std::max(past_ends, to + 1);
  }
  if (n > 0 && n == f.endCode.size()) {
    const std::uint64_t from = std::max<std::uint64_t>(past_ends, f.startCode[n - 1]);
    if (from <= 0xFFFF) out.push_back({static_cast<std::uint32_t>(from), 0xFFFF, n - 1});
  }
  return out;
}

std::optional<std::size_t> default_unicode_charmap_index(const std::vector<CmapRecord>& records) {
  for (std::size_t i = records.size(); i-- > 0;) {
    const auto& r = records[i];
    if ((r.platformID == 3 && r.encodingID == 10) || (r.platformID == 0 && r.encodingID == 4) ||
        (r.platformID == 0 && r.encodingID == 6 && r.format == 13)) {
      return i;
    }
  }
  for (std::size_t i = records.size(); i-- > 0;) {
    const auto& r = records[i];
    if (r.platformID == 0 || r.platformID == 2 || (r.platformID == 3 && (r.encodingID == 1 || r.encodingID == 10))) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace gastrel::tt
