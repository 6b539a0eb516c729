/*
 * Turns the bytes of a PCF font into a BitmapFaceSummary. read_toc comes first: its bounds-checked
 * entries, sorted by offset, are the list in which the later steps look up their tables. read_pcf
 * then takes one table after another and stops at the first error. The metrics step settles the
 * glyph count that the bitmap and encoding steps test against, so it has to run before them. The
 * cell is made from the first glyph's metrics and the font-wide ascent and descent, and glyph
 * numbers move up by one so that 0 stays free for the empty glyph.
 */
#include "gastrel/bitmap/pcf.h"

#include <algorithm>
#include <string>
#include <vector>

namespace gastrel {

namespace {

// Compared for equality with the first word of a directory entry. Entries of other types are not
// read, but read_toc still checks their bounds and overlaps.
constexpr std::uint32_t PCF_PROPERTIES = 1;
constexpr std::uint32_t PCF_ACCELERATORS = 2;
constexpr std::uint32_t PCF_METRICS = 4;
constexpr std::uint32_t PCF_BITMAPS = 8;
constexpr std::uint32_t PCF_ENCODINGS = 32;
// Only the first few records of a large properties table are kept.
constexpr std::uint32_t MAX_PROPERTIES = 256;

struct TocEntry {
  std::uint32_t type = 0;
  std::uint32_t format = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // The type is left out: once read_toc has ruled out overlaps, two entries that hold bytes cannot
  // share a place, so a match means the same entry.
  bool same_place(const TocEntry& o) const { return offset == o.offset && size == o.size && format == o.format; }
};

// A structural fault of the stream.
FontError stream_error(std::string_view what) {
  return FontError::invalid_truetype("PCF stream operation: " + std::string(what));
}
// A table whose content is invalid.
FontError invalid(std::string_view what) {
  return FontError(FontError::Kind::UnknownFileFormat, "invalid PCF: " + std::string(what));
}

// One table's bytes; every number after the format word follows the
// table's byte order (bit 2 of the format: big-endian).
struct Table {
  Bytes bytes;
  // Taken from the table's own first word, not from the directory, whose copy serves only
  // same_place.
  std::uint32_t format = 0;
  bool big = false;

  std::uint64_t size() const { return bytes.size(); }
  // These readers pass the position on as it is, so the functions below compare size() before they
  // read.
  std::uint16_t u16(std::size_t at) const { return big ? be16_at(bytes, at) : le16_at(bytes, at); }
  std::uint32_t u32(std::size_t at) const { return big ? be32_at(bytes, at) : le32_at(bytes, at); }
  std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
  std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
};

// Needs an entry that read_toc has let through, since subspan relies on the range lying inside the
// data. The format word is little-endian whatever order the rest uses. A table under 4 bytes keeps
// format 0, and callers reject it by its size.
Table table_of(Bytes data, const TocEntry& e) {
  Table t;
  t.bytes = data.subspan(e.offset, e.size);
  if (t.bytes.size() >= 4) {
    t.format = le32_at(t.bytes, 0);
    t.big = (t.format & 0x4) != 0;
  }
  return t;
}

// Reads the entry count at byte 4 and the 16-byte entries from byte 8; the four magic bytes are
// not looked at here.
FontResult<std::vector<TocEntry>> read_toc(Bytes data) {
  if (data.size() < 8) return std::unexpected(stream_error("table count"));
  const std::uint32_t count = le32_at(data, 4);
  if (count == 0) return std::unexpected(FontError(FontError::Kind::PcfNoTables));
  // A count of 10 or more is cut down rather than refused. With a count of 12, a 1000-byte file
  // has its first 9 entries read, while a 100-byte file gets n = 6, whose directory would end at
  // 104, and fails the next test.
  const std::uint64_t n = count < 10 ? count : std::min<std::uint64_t>(data.size() / 16, 9);
  const std::uint64_t toc_end = 8 + 16 * n;
  if (toc_end > data.size()) return std::unexpected(stream_error("truncated table directory"));
  std::vector<TocEntry> entries;
  entries.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::size_t at = 8 + 16 * i;
    // The file stores the size before the offset, the reverse of the field order, so the last two
    // reads are swapped.
    TocEntry e{le32_at(data, at), le32_at(data, at + 4), le32_at(data, at + 12), le32_at(data, at + 8)};
    if (e.offset < toc_end) return std::unexpected(stream_error("table outside stream"));
    if (e.offset + e.size > data.size()) {
      // Fonts in the wild declare their last table longer than the file:
      // a table that starts inside the data is cut at its end.
      if (e.offset >= data.size()) return std::unexpected(stream_error("table outside stream"));
      // This helps only a table with no other data behind it: if another table starts inside the
      // data after this one, the overlap test below fails.
      e.size = data.size() - e.offset;
    }
    entries.push_back(e);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TocEntry& a, const TocEntry& b) { return a.offset < b.offset; });
  // Sorted neighbours are enough to find an overlap, and tables that merely touch are allowed.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i - 1].offset + entries[i - 1].size > entries[i].offset) {
      return std::unexpected(stream_error("overlapping tables"));
    }
  }
  return entries;
}

// The lowest-placed entry of a type.
const TocEntry* find_entry(const std::vector<TocEntry>& sorted, std::uint32_t type) {
  const auto it = std::find_if(sorted.begin(), sorted.end(), [&](const TocEntry& e) { return e.type == type; });
  return it == sorted.end() ? nullptr : &*it;
}

// The table of a type that must be present, with room for its format word;
// `name` names the table in the error.
FontResult<Table> pcf_required_table(Bytes data, const std::vector<TocEntry>& sorted, std::uint32_t type,
                                     std::string_view name) {
  const TocEntry* e = find_entry(sorted, type);
  if (!e) return std::unexpected(invalid("required table missing"));
  Table t = table_of(data, *e);
  if (t.size() < 4) return std::unexpected(invalid(std::string(name) + " format"));
  return t;
}

// A properties fault reads as invalid content when the table is the file's
// last, and as a stream fault when another table follows it.
FontError pcf_properties_error(bool last, std::string_view what) {
  return last ? invalid(what) : stream_error(what);
}

// Layout: format, record count, 9-byte records, padding to a multiple of 4, string area size,
// string area.
FontResult<std::vector<BdfPropertyEntry>> read_properties(Bytes data, const std::vector<TocEntry>& sorted) {
  const TocEntry* entry = find_entry(sorted, PCF_PROPERTIES);
  if (!entry) return std::unexpected(stream_error("required table missing"));
  const bool last = entry->same_place(sorted.back());
  const auto fail = [&](std::string_view what) { return std::unexpected(pcf_properties_error(last, what)); };
  const Table t = table_of(data, *entry);
  if (t.size() < 4) return fail("properties format");
  std::vector<BdfPropertyEntry> out;
  // A format from 0x100 up is not an error; the font simply has no properties.
  if (t.format >= 0x100) return out;
  if (t.size() < 8) return fail("property count");
  const std::uint64_t nprops = t.u32(4);
  // A cheap upper bound on the count, before it is used to work out positions.
  if (t.size() / 9 < nprops) return fail("property count");
  // 12 is the 8 bytes before the records plus the 4-byte string size after the padding. As 9 * n
  // and n leave the same remainder by 4, n alone gives the padding: 3 records take 27 bytes and 1
  // of padding, so the strings start at 40 and their size is at 36.
  const std::uint64_t strings_start = 12 + 9 * nprops + ((4 - nprops % 4) % 4);
  if (strings_start > t.size()) return fail("property string size");
  const std::uint64_t string_size = t.u32(strings_start - 4);
  if (strings_start + string_size > t.size()) return fail("property string table");

  StringArea strings(t.bytes.subspan(strings_start, string_size));
  // Records past the limit are not looked at, so a bad offset there raises no error.
  const std::uint64_t kept = std::min<std::uint64_t>(nprops, MAX_PROPERTIES);
  out.reserve(kept);
  for (std::uint64_t i = 0; i < kept; ++i) {
    const std::uint64_t at = 8 + 9 * i;
    if (9 * i + 12 > t.size() || t.i32(at) < 0) return fail("property name offset");
    auto name = strings.text_at(t.u32(at));
    if (!name) return fail("property name string");
    if (9 * i + 12 >= t.size()) return fail("property type");
    if (9 * i + 17 > t.size()) return fail("property value");
    BdfPropertyEntry e;
    e.name = std::move(*name);
    const std::int32_t value = t.i32(at + 5);
    // A record is a 4-byte name offset, a type byte and a 4-byte value. Type 0 makes the value a
    // signed integer; other types make it an offset into the string area.
    if (t.bytes[at + 4] == 0) {
      e.value = value;
    } else {
      if (value < 0) return fail("property atom offset");
      auto text = strings.text_at(static_cast<std::uint32_t>(value));
      if (!text) return fail("property atom string");
      e.value = std::move(*text);
      // StringArea returns only texts ended by a NUL, so c_string() can be offered;
      // is_unicode_charset depends on it.
      e.nul_terminated = true;
    }
    out.push_back(std::move(e));
  }
  return out;
}

struct FirstMetric {
  std::int16_t lsb = 0, rsb = 0, width = 0, ascent = 0, descent = 0;
  std::uint16_t glyph_count = 0;
};

// Reads one record only, the first glyph's, which stands for the whole face.
FontResult<FirstMetric> read_metrics(Bytes data, const std::vector<TocEntry>& sorted) {
  auto found = pcf_required_table(data, sorted, PCF_METRICS, "metrics");
  if (!found) return std::unexpected(std::move(found.error()));
  const Table& t = *found;
  if (t.format & 0xFFFFFE00u) return std::unexpected(invalid("unsupported metrics format"));
  const bool compressed = (t.format & 0xFFFFFF00u) == 0x100;
  std::uint64_t count = 0, header = 0, record = 0;
  if (compressed) {
    if (t.size() < 6) return std::unexpected(invalid("compressed metric count"));
    count = t.u16(4), header = 6, record = 5;
  } else {
    if (t.size() < 8) return std::unexpected(invalid("metric count"));
    count = t.u32(4), header = 8, record = 12;
  }
  // Dividing avoids a large product but ignores the header. An uncompressed table of 60 bytes with
  // count 5 passes here, as 60 / 12 is 5, and fails below because 8 + 60 exceeds 60.
  if (count == 0 || t.size() / record < count) return std::unexpected(invalid("metric count out of range"));
  FirstMetric m;
  // The cap leaves room for the extra glyph 0: at most 65534 glyphs plus one still fits 16 bits.
  m.glyph_count = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFE));
  if (header + record * m.glyph_count > t.size()) return std::unexpected(invalid("truncated metrics"));
  if (compressed) {
    // Compressed values are single bytes biased by 128, so byte 128 means 0 and byte 120 means -8.
    const auto b = [&](std::size_t i) { return static_cast<std::int16_t>(t.bytes[header + i] - 128); };
    m.lsb = b(0), m.rsb = b(1), m.width = b(2), m.ascent = b(3), m.descent = b(4);
  } else {
    m.lsb = t.i16(header), m.rsb = t.i16(header + 2), m.width = t.i16(header + 4);
    m.ascent = t.i16(header + 6), m.descent = t.i16(header + 8);
  }
  return m;
}

// The range is symmetric so that the result can be negated and still fit 16 bits; read_pcf negates
// the descent.
std::int32_t clamp_metric(std::int32_t v) { return std::clamp(v, -32767, 32767); }

struct FontExtent {
  std::int32_t ascent = 0, descent = 0;
};

FontResult<FontExtent> read_accelerators(Bytes data, const std::vector<TocEntry>& sorted) {
  auto found = pcf_required_table(data, sorted, PCF_ACCELERATORS, "accelerators");
  if (!found) return std::unexpected(std::move(found.error()));
  const Table& t = *found;
  // The plain form and the one with ink bounds (0x100) share the fields read here.
  const std::uint32_t form = t.format & 0xFFFFFF00u;
  if (form != 0 && form != 0x100) return std::unexpected(invalid("unsupported accelerators format"));
  // The sizes are tested in rising order so that the error names the first field cut off: 18 bytes
  // hold the ascent but not the descent. The table must have 48 bytes although the last field read
  // ends at 20.
  if (t.size() < 16) return std::unexpected(invalid("font ascent"));
  if (t.size() < 20) return std::unexpected(invalid("font descent"));
  if (t.size() < 48) return std::unexpected(invalid("truncated accelerators"));
  return FontExtent{clamp_metric(t.i32(12)), clamp_metric(t.i32(16))};
}

FontResult<void> check_bitmaps(Bytes data, const std::vector<TocEntry>& sorted, std::uint16_t glyph_count) {
  auto found = pcf_required_table(data, sorted, PCF_BITMAPS, "bitmaps");
  if (!found) return std::unexpected(std::move(found.error()));
  const Table& t = *found;
  if (t.format >= 0x100) return std::unexpected(invalid("unsupported bitmaps format"));
  if (t.size() < 8) return std::unexpected(invalid("bitmap count"));
  // The count gets the same cap as in read_metrics, otherwise a font of 70000 glyphs would never
  // match its own metrics.
  if (std::min<std::uint32_t>(t.u32(4), 0xFFFE) != glyph_count) {
    return std::unexpected(invalid("bitmap and metric counts differ"));
  }
  return {};
}

FontResult<std::vector<BitmapCharCode>> read_encodings(Bytes data, const std::vector<TocEntry>& sorted,
                                                       std::uint16_t glyph_count) {
  auto found = pcf_required_table(data, sorted, PCF_ENCODINGS, "encodings");
  if (!found) return std::unexpected(std::move(found.error()));
  const Table& t = *found;
  if (t.format >= 0x100) return std::unexpected(invalid("unsupported encodings format"));
  if (t.size() < 6) return std::unexpected(invalid("first encoding column"));
  if (t.size() < 8) return std::unexpected(invalid("last encoding column"));
  if (t.size() < 10) return std::unexpected(invalid("first encoding row"));
  if (t.size() < 12) return std::unexpected(invalid("last encoding row"));
  const std::uint32_t first_col = t.u16(4), last_col = t.u16(6);
  const std::uint32_t first_row = t.u16(8), last_row = t.u16(10);
  // Must come before the subtractions below, which are unsigned and would wrap on reversed bounds.
  // It also limits the grid to 256 by 256 cells.
  if (last_row > 255 || last_col < first_col || last_col > 255 || last_row < first_row) {
    return std::unexpected(invalid("encoding bounds"));
  }
  const std::uint64_t cols = last_col - first_col + 1, rows = last_row - first_row + 1;
  // The cells start at byte 14, after four bounds and a 2-byte field that is not read. Columns 32
  // to 126 in a single row need 14 + 190 = 204 bytes.
  if (14 + 2 * cols * rows > t.size()) return std::unexpected(invalid("truncated encodings"));
  std::vector<BitmapCharCode> map;
  // Only a first guess at the size: several codes may share a glyph, and the vector then grows.
  map.reserve(std::min<std::uint64_t>(cols * rows, glyph_count));
  std::size_t at = 14;
  for (std::uint32_t r = first_row; r <= last_row; ++r) {
    for (std::uint32_t c = first_col; c <= last_col; ++c, at += 2) {
      // The row is the high byte of the code: row 1, column 65 gives code 321. Cells whose index
      // is out of range are skipped, not treated as errors.
      const std::uint16_t index = t.u16(at);
      // 0xFFFF (no glyph) is never below the count.
      if (index < glyph_count) map.push_back({r * 256 + c, static_cast<std::uint16_t>(index + 1)});
    }
  }
  return map;
}

}  // namespace

bool is_pcf(Bytes data) {
  return data.size() >= 4 && data[0] == 0x01 && data[1] == 'f' && data[2] == 'c' && data[3] == 'p';
}

FontResult<BitmapFaceSummary> read_pcf(Bytes data) {
  auto toc = read_toc(data);
  if (!toc) return std::unexpected(std::move(toc.error()));
  auto props = read_properties(data, *toc);
  if (!props) return std::unexpected(std::move(props.error()));
  auto metric = read_metrics(data, *toc);
  if (!metric) return std::unexpected(std::move(metric.error()));
  auto extent = read_accelerators(data, *toc);
  if (!extent) return std::unexpected(std::move(extent.error()));
  if (auto ok = check_bitmaps(data, *toc, metric->glyph_count); !ok) return std::unexpected(std::move(ok.error()));
  auto map = read_encodings(data, *toc, metric->glyph_count);
  if (!map) return std::unexpected(std::move(map.error()));

  BitmapFaceSummary s;
  const SharedText* family = first_text_property(*props, "FAMILY_NAME");
  // The name is copied because family points into props, which is moved away at the end.
  s.family_name = family ? std::string(family->view()) : "PCF";
  s.unicode = is_unicode_charset(*props);
  const FirstMetric& m = *metric;
  // The wider of the advance and the ink extent: advance 8 with lsb -1 and rsb 9 gives 10. The
  // floor of 1 keeps the cell from being empty or negative.
  s.cell_width = std::max<std::int16_t>(std::max(m.width, add16_saturating(m.rsb, -std::int32_t{m.lsb})), 1);
  s.cell_height = std::max<std::int16_t>(
      std::max(add16_saturating(m.ascent, m.descent), add16_saturating(extent->ascent, extent->descent)), 1);
  s.pixel_size = s.cell_height;
  s.x_min = m.lsb;
  // The file counts descent downwards from the baseline and the summary upwards, so a descent of 3
  // becomes -3.
  s.descent = static_cast<std::int16_t>(-extent->descent);
  s.glyph_count = m.glyph_count;
  // Large counts wrap to negative numbers, 65534 to -2, but not to zero, and read_metrics has
  // refused a count of zero.
  s.glyph_count_check = static_cast<std::int16_t>(m.glyph_count);
  s.char_map = std::move(*map);
  s.properties = std::move(*props);
  return s;
}

}  // namespace gastrel
