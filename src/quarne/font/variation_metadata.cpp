/*
 * Reads the axes and named instances of a variable font and switches a font between them. Queries
 * try the engine's Type 1 axes first and fall back to the 'fvar' and 'name' tables. The parsed
 * result is kept on the font and, for fonts that are not too large, in a one-entry cache per
 * thread. Each setter drops the cached variable metrics, has the engine change the face, and then
 * copies the face's index, names and size metrics back to the font, in that order.
 */
#include "quarne/font/variation_metadata.h"

#include <array>
#include <cmath>
#include <limits>

#include "gastrel/api/convert.h"
#include "gastrel/tt/directory.h"
#include "gastrel/tt/fvar.h"
#include "gastrel/tt/name.h"
#include "quarne/font/scalable_font.h"

namespace quarne::font {

namespace api = gastrel::api;
namespace tt = gastrel::tt;
using i64 = std::int64_t;

namespace {

// Keeps the font bytes beside the result, because a hit is decided by comparing content and not by
// which font object asks.
struct CachedMetadata {
  VariationMetadata metadata;
  FontBytes bytes;
  std::uint64_t index = 0;
};
// One entry per thread, so no lock is needed; the next font parsed on the thread replaces it.
thread_local std::optional<CachedMetadata> CACHED_VARIATION_METADATA;

ZudError invalid_argument() { return gt_error_to_zud(api::INVALID_ARGUMENT); }

// In UTF-8 a zero byte occurs only as U+0000, so removing them cannot split another character.
std::string without_zeros(std::string s) {
  std::erase(s, '\0');
  return s;
}

std::string bytes_text(gastrel::Bytes b) { return std::string(b.begin(), b.end()); }

// Picks the sequence length from the size of c: U+20AC becomes E2 82 AC. Surrogates are not
// checked here; both callers replace them with U+FFFD beforehand.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-8 with every broken sequence replaced by U+FFFD.
std::string replace_invalid(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) append_utf8(out, next_code_point(s, pos));
  return out;
}

// Tries three passes in falling preference: Windows Unicode records in US English (1033), such
// records in any language, then Macintosh records. Within a pass the first in table order wins.
// The result points into records, or is null if no pass matches.
const tt::NameRecord* choose_record(std::span<const tt::NameRecord> records, std::uint16_t id) {
  const auto windows = [](const tt::NameRecord& r) {
    return r.platformID == 3 && (r.encodingID == 1 || r.encodingID == 10);
  };
  for (const auto& r : records)
    if (r.nameID == id && windows(r) && r.languageID == 1033) return &r;
  for (const auto& r : records)
    if (r.nameID == id && windows(r)) return &r;
  for (const auto& r : records)
    if (r.nameID == id && r.platformID == 1) return &r;
  return nullptr;
}

struct VariationTables {
  tt::FvarTable fvar;
  tt::NameTable name;
};

// The 'fvar' and 'name' tables of the font's face; any failure is "invalid argument".
Result<VariationTables> variation_tables(const ScalableFont& font) {
  const gastrel::Bytes data(*font.font_bytes);
  // The low 16 bits pick the face within the file. The bits above can hold an instance number, as
  // set_variation_by_name builds it, and must not reach the lookup.
  auto at = tt::resolve_face_index(data, font.index & 0xFFFF);
  if (!at) return fail(invalid_argument());
  auto dir = tt::parse_table_directory_at(data, *at);
  if (!dir) return fail(invalid_argument());
  const auto table = [&](std::uint32_t tag) -> std::optional<gastrel::Bytes> {
    const tt::TableRecord* r = tt::find_table(*dir, tag);
    // The record's offset and length come from the file, and subspan past the end is undefined, so
    // the range is tested first.
    if (!r || !gastrel::fits(data, r->offset, r->length)) return std::nullopt;
    return data.subspan(r->offset, r->length);
  };
  const auto fvar_bytes = table(tt::make_tag("fvar")), name_bytes = table(tt::make_tag("name"));
  // Both tables are required: a font with axes but no 'name' table fails as well.
  if (!fvar_bytes || !name_bytes) return fail(invalid_argument());
  auto fvar = tt::parse_fvar(*fvar_bytes);
  auto name = tt::parse_name(*name_bytes);
  if (!fvar || !name) return fail(invalid_argument());
  return VariationTables{std::move(*fvar), std::move(*name)};
}

VariationAxis axis_of(const tt::FvarAxis& a, std::string name) {
  return {std::move(name), imagingfont::design_units(a.min_value), imagingfont::design_units(a.default_value),
          imagingfont::design_units(a.max_value)};
}

// The English Windows name of an instance, decoded.
std::string instance_name(std::span<const tt::NameRecord> records, std::uint16_t id) {
  const tt::NameRecord* any = nullptr;
  for (const auto& r : records) {
    if (r.nameID != id || r.platformID != 3 || (r.encodingID != 0 && r.encodingID != 1 && r.encodingID != 10))
      continue;
    // The low ten bits are the primary language and 9 is English, so 0x409 and 0x809 both match.
    // Without an English record the first Windows one in the table is used. Unlike choose_record,
    // this accepts encoding 0 and has no Macintosh fallback.
    if ((r.languageID & 0x3FF) == 9) return imagingfont::decode_utf16be_to_utf8(r.bytes);
    if (!any) any = &r;
  }
  return any ? imagingfont::decode_utf16be_to_utf8(any->bytes) : std::string();
}

}  // namespace

namespace imagingfont {

// Converts to 16.16 fixed point, dropping the rest toward zero: 1.5 gives 98304. NaN gives 0, and
// the limits are tested before the cast because casting an out-of-range double is undefined.
std::int64_t design_coordinate(double value) {
  if (std::isnan(value)) return 0;
  const double x = value * 65536.0;
  if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(x);
}

std::string decode_utf16be_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  // An odd last byte is ignored.
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t i) { return std::uint32_t{bytes[2 * i]} << 8 | bytes[2 * i + 1]; };
  for (std::size_t i = 0; i < units;) {
    const std::uint32_t u = unit(i++);
    // Joins a surrogate pair: D83D DE00 gives U+1F600. A high surrogate without its partner
    // becomes U+FFFD, and the unit after it is then read on its own.
    if (u >= 0xD800 && u < 0xDC00 && i < units && unit(i) >= 0xDC00 && unit(i) < 0xE000) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i++) - 0xDC00));
    } else if (u >= 0xD800 && u < 0xE000) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Windows names are decoded from UTF-16, but Macintosh bytes are copied as they stand, so the
// result need not be valid UTF-8. Callers that need valid text pass it through replace_invalid.
std::optional<std::string> name_bytes(std::span<const tt::NameRecord> records, std::uint16_t name_id) {
  const tt::NameRecord* r = choose_record(records, name_id);
  if (!r) return std::nullopt;
  return r->platformID == 3 ? decode_utf16be_to_utf8(r->bytes) : bytes_text(r->bytes);
}

// Picks the same record as name_bytes but leaves its bytes undecoded, so a Windows name stays
// UTF-16BE.
std::optional<std::string> raw_name_bytes(std::span<const tt::NameRecord> records, std::uint16_t name_id) {
  const tt::NameRecord* r = choose_record(records, name_id);
  if (!r) return std::nullopt;
  return bytes_text(r->bytes);
}

std::optional<std::uint32_t> type1_mm_axis_count(const ScalableFont& font) {
  return api::GT_Count_MM_Axes(font.face);
}

// Has three outcomes: an error, an empty optional that sends callers on to the 'fvar' and 'name'
// tables, or the list of axes. These axes get empty names.
Result<std::optional<std::vector<VariationAxis>>> type1_mm_axes(const ScalableFont& font) {
  const auto count = type1_mm_axis_count(font);
  if (!count) return std::optional<std::vector<VariationAxis>>{};
  std::vector<api::GT_VarAxis> entries(*count);
  api::GT_MM_Var master;
  if (const std::int32_t e = api::GT_Get_MM_Var(font.face, master, entries.data(), entries.size()))
    return fail(gt_error_to_zud(e));
  std::vector<VariationAxis> axes;
  constexpr i64 lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  for (const auto& e : entries) {
    // All three values must fit 32 bits before they are converted; one that does not fails the
    // whole list.
    for (i64 v : {e.minimum, e.def, e.maximum})
      if (v < lo || v > hi) return fail(invalid_argument());
    axes.push_back({"", design_units(e.minimum), design_units(e.def), design_units(e.maximum)});
  }
  return std::optional(std::move(axes));
}

// The size cap bounds the cost of the full byte comparison, and the cheap index test runs before
// it. A hit returns a copy, so the caller may move from it.
std::optional<VariationMetadata> cached_variation_metadata(const std::vector<std::uint8_t>& bytes,
                                                           std::uint64_t source_index) {
  if (bytes.size() > CACHED_FONT_MAX_BYTES || !CACHED_VARIATION_METADATA) return std::nullopt;
  const CachedMetadata& c = *CACHED_VARIATION_METADATA;
  if (c.index != source_index || *c.bytes != bytes) return std::nullopt;
  return c.metadata;
}

// Looks on the font, then in the thread's cache, and only then parses. A failure stores nothing,
// so the next call tries again. A Type 1 face succeeds with empty lists.
Result<void> ensure_variation_metadata(ScalableFont& font) {
  if (font.variation_metadata) return {};
  // Keyed by source_index because refresh_engine_metadata rewrites index when an instance is
  // selected.
  if (auto hit = cached_variation_metadata(*font.font_bytes, font.source_index)) {
    font.variation_metadata = std::move(hit);
    return {};
  }
  VariationMetadata m;
  auto type1 = type1_mm_axes(font);
  if (!type1) return fail(type1.error());
  if (!*type1) {
    auto tables = variation_tables(font);
    if (!tables) return fail(tables.error());
    const auto& records = tables->name.records;
    for (const auto& a : tables->fvar.axes) m.axes.push_back(axis_of(a, without_zeros(name_bytes(records, a.name_id).value_or(""))));
    for (const auto& inst : tables->fvar.instances) {
      std::string key = without_zeros(name_bytes(records, inst.subfamily_name_id).value_or(""));
      // names lists each name once, while the three instance vectors get one entry per instance
      // and must stay in step. Two instances called "Bold" add one name but two keys. key is moved
      // from last, since the lines before still read it.
      if (std::find(m.names.begin(), m.names.end(), key) == m.names.end()) m.names.push_back(key);
      m.instance_coordinates.emplace_back(inst.coordinates.begin(), inst.coordinates.end());
      m.instance_names.push_back(instance_name(records, inst.subfamily_name_id));
      m.instance_keys.push_back(std::move(key));
    }
  }
  // The cache takes its copy of m before m is moved into the font; the other order would cache an
  // emptied record.
  if (font.font_bytes->size() <= CACHED_FONT_MAX_BYTES)
    CACHED_VARIATION_METADATA = CachedMetadata{m, font.font_bytes, font.source_index};
  font.variation_metadata = std::move(m);
  return {};
}

Result<std::vector<std::string>> get_variation_names(ScalableFont& font) {
  if (auto ok = ensure_variation_metadata(font); !ok) return fail(ok.error());
  return font.variation_metadata->names;
}

Result<std::vector<VariationAxis>> get_variation_axes(ScalableFont& font) {
  // Type 1 axes carry no names, so this call answers such faces with a KeyError, where getvaraxes
  // returns them.
  if (type1_mm_axis_count(font)) return fail(ZudError::make(ZudError::Kind::KeyError, "name"));
  if (auto ok = ensure_variation_metadata(font); !ok) return fail(ok.error());
  return font.variation_metadata->axes;
}

// Parses afresh on each call and returns the stored bytes, one entry per instance with duplicates
// kept; an instance without a record gives an empty string. A Type 1 face gives an empty list.
Result<std::vector<std::string>> getvarnames(const ScalableFont& font) {
  auto type1 = type1_mm_axes(font);
  if (!type1) return fail(type1.error());
  if (*type1) return std::vector<std::string>{};
  auto tables = variation_tables(font);
  if (!tables) return fail(tables.error());
  std::vector<std::string> out;
  for (const auto& inst : tables->fvar.instances)
    out.push_back(raw_name_bytes(tables->name.records, inst.subfamily_name_id).value_or(""));
  return out;
}

Result<std::vector<VariationAxis>> getvaraxes(const ScalableFont& font) {
  auto type1 = type1_mm_axes(font);
  if (!type1) return fail(type1.error());
  if (*type1) return std::move(**type1);
  auto tables = variation_tables(font);
  if (!tables) return fail(tables.error());
  std::vector<VariationAxis> out;
  for (const auto& a : tables->fvar.axes) out.push_back(axis_of(a, raw_name_bytes(tables->name.records, a.name_id).value_or("")));
  return out;
}

bool has_variations(const ScalableFont& font) { return (font.face.face_flags & 0x100) != 0; }

// Must follow the engine call, since it copies what the face holds now. A negative face index
// leaves font.index alone. Setters that want another style name assign it afterwards.
void refresh_engine_metadata(ScalableFont& font) {
  if (font.face.face_index >= 0) font.index = static_cast<std::uint64_t>(font.face.face_index);
  font.family = font.face.family_name;
  font.style = font.face.style_name;
  font.size_metrics = metrics_of(font.face);
}

Result<void> set_variation_by_name(ScalableFont& font, std::string_view name) {
  if (auto ok = ensure_variation_metadata(font); !ok) return fail(ok.error());
  const VariationMetadata& m = *font.variation_metadata;
  // The lookup compares exact bytes with the zero-stripped names. A name that is not found may
  // hold broken UTF-8, so it is repaired for the message.
  if (std::find(m.names.begin(), m.names.end(), name) == m.names.end())
    return fail(ZudError::value("b'" + replace_invalid(name) + "' is not in list"));
  // The first instance that bears the name, with its own coordinates and number.
  const auto it = std::find(m.instance_keys.begin(), m.instance_keys.end(), name);
  const std::size_t i = static_cast<std::size_t>(it - m.instance_keys.begin());
  // i comes from the key vector, so it is checked against the other two before they are read.
  if (i >= m.instance_coordinates.size() || i >= m.instance_names.size()) return fail(invalid_argument());
  const std::vector<std::int64_t> coords = m.instance_coordinates[i];
  const std::string style = m.instance_names[i];
  const std::uint64_t number = i + 1;
  if (font.selected_instance == number) return {};
  font.selected_instance = number;
  // Cached metrics belong to the old coordinates and would give wrong lengths after the switch.
  font.layout_cache.clear_variable_metrics();
  // Below 2^47, number * 65536 plus a 16-bit base still fits a signed 64-bit index. The second
  // limit protects the narrowing to n.
  if (number >= (std::uint64_t{1} << 47) || coords.size() >= (std::uint64_t{1} << 32)) return fail(invalid_argument());
  const std::int64_t previous = font.face.face_index;
  const std::int64_t base = static_cast<std::int64_t>(font.source_index & 0xFFFF);
  // The coordinates are applied to the bare face, and on success the instance number goes into the
  // upper bits: face 0 with instance 3 gives 196608. If the engine refuses them, the old index is
  // put back and the instance is selected by number instead.
  font.face.face_index = base;
  const auto n = static_cast<std::uint32_t>(coords.size());
  if (api::GT_Set_Var_Design_Coordinates(font.face, n, coords.data(), coords.size()) == 0) {
    font.face.face_index = base + static_cast<std::int64_t>(number) * 65536;
  } else {
    font.face.face_index = previous;
    if (number > 0xFFFFFFFFu) return fail(invalid_argument());
    if (const std::int32_t e = api::GT_Set_Named_Instance(font.face, static_cast<std::uint32_t>(number)))
      return fail(gt_error_to_zud(e));
  }
  refresh_engine_metadata(font);
  // Set after the refresh, which would otherwise overwrite it with the face's own style name.
  font.style = style;
  return {};
}

// Instances count from 1; 0 is passed to the engine without a name lookup. Type 1 faces skip the
// tables altogether.
Result<void> setvarname(ScalableFont& font, std::int64_t instance) {
  if (instance < 0 || instance > 0xFFFFFFFFll) return fail(invalid_argument());
  const auto n = static_cast<std::uint32_t>(instance);
  if (type1_mm_axis_count(font)) {
    font.layout_cache.clear_variable_metrics();
    if (const std::int32_t e = api::GT_Set_Named_Instance(font.face, n)) return fail(gt_error_to_zud(e));
    refresh_engine_metadata(font);
    return {};
  }
  std::optional<std::string> style;
  if (n >= 1) {
    // The name is looked up before the cache or the engine is touched, so an unknown instance or
    // unreadable tables leave the font unchanged.
    auto tables = variation_tables(font);
    if (!tables) return fail(tables.error());
    const auto& instances = tables->fvar.instances;
    if (n - 1 >= instances.size()) return fail(invalid_argument());
    style = without_zeros(name_bytes(tables->name.records, instances[n - 1].subfamily_name_id).value_or(""));
  }
  font.layout_cache.clear_variable_metrics();
  if (const std::int32_t e = api::GT_Set_Named_Instance(font.face, n)) return fail(gt_error_to_zud(e));
  refresh_engine_metadata(font);
  // An empty name clears the style instead of storing an empty string.
  if (n >= 1) font.style = style->empty() ? std::nullopt : std::optional(replace_invalid(*style));
  return {};
}

Result<void> set_variation_by_axes(ScalableFont& font, std::span<const float> values) {
  if (!has_variations(font)) return fail(invalid_argument());
  std::vector<std::int64_t> coords;
  coords.reserve(values.size());
  for (float v : values) coords.push_back(design_coordinate(v));
  // Cleared before the engine call, so old metrics do not outlast a call that fails.
  font.layout_cache.clear_variable_metrics();
  if (coords.size() > 0xFFFFFFFFu) return fail(invalid_argument());
  const auto n = static_cast<std::uint32_t>(coords.size());
  if (const std::int32_t e = api::GT_Set_Var_Design_Coordinates(font.face, n, coords.data(), coords.size()))
    return fail(gt_error_to_zud(e));
  refresh_engine_metadata(font);
  return {};
}

}  // namespace imagingfont

}  // namespace quarne::font
