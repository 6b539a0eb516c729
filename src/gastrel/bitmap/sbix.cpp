/*
 * Reads the sbix strikes and explains why a glyph image cannot be shown. parse_sbix checks the
 * header, notes each strike's offset, ppem and resolution, and copies the table; load_glyph_error
 * then picks a strike by ppem and walks the copied bytes from there, following links to another
 * glyph until it reaches a reason to return.
 */
#include "gastrel/bitmap/sbix.h"

#include <algorithm>

namespace gastrel::tt {

namespace {

using Kind = FontError::Kind;

// 'dupe' and 'flip' records a glyph check follows before giving up.
constexpr int MAX_DUPE_STEPS = 4;

// Reads 4 bytes unchecked, so callers bound the record first.
bool tag_is(Bytes d, std::size_t at, const char (&tag)[5]) { return be32_at(d, at) == make_tag(tag); }

}  // namespace

bool SbixTable::has_strike(std::uint16_t ppem) const {
  return std::any_of(strikes.begin(), strikes.end(), [&](const SbixStrike& s) { return s.ppem == ppem; });
}

FontError SbixTable::load_glyph_error(std::uint16_t glyph, std::uint16_t glyph_count, std::uint16_t key) const {
  const auto it = std::find_if(strikes.begin(), strikes.end(), [&](const SbixStrike& s) { return s.ppem == key; });
  if (it == strikes.end()) return FontError(Kind::MissingBitmap);
  const Bytes t(table_data);
  const std::uint64_t T = t.size(), s = it->strike_offset;
  for (int step = 0;; ++step) {
    // Tested on each pass, since a link can name a glyph beyond the face.
    if (glyph >= glyph_count) return FontError(Kind::InvalidArgument, "glyph index out of range");
    if (s + 4ull * glyph + 16 > T) return FontError(Kind::InvalidFileFormat, "sbix glyph range too short");
    const std::uint64_t a = be32_at(t, s + 4 + 4ull * glyph), b = be32_at(t, s + 8 + 4ull * glyph);
    if (a == b) return FontError(Kind::MissingBitmap);
    // An image record needs at least 8 bytes, with the graphic type in the second 4; a and b are
    // relative to the strike.
    if (a > b || b - a < 8 || s + b > T) return FontError(Kind::InvalidFileFormat, "sbix image range invalid");
    const std::uint64_t r = s + a;
    if (r + 8 > T) return FontError(Kind::InvalidFileFormat, "sbix image header missing");
    if (tag_is(t, r + 4, "dupe") || tag_is(t, r + 4, "flip")) {
      // Four links are followed and a fifth link record fails, which also ends a cycle of links.
      if (step == MAX_DUPE_STEPS) {
        return FontError(Kind::InvalidFileFormat, "sbix duplicate/flip recursion too deep");
      }
      if (r + 10 > T) return FontError(Kind::MissingBitmap);
      glyph = be16_at(t, r + 8);
      continue;
    }
    if (tag_is(t, r + 4, "png ")) return FontError(Kind::Unimplemented, "sbix PNG decoding is disabled in the pinned build");
    if (tag_is(t, r + 4, "jpg ") || tag_is(t, r + 4, "tiff") || tag_is(t, r + 4, "rgbl")) {
      return FontError(Kind::UnknownFileFormat, "sbix graphic type requires an unavailable decoder");
    }
    return FontError(Kind::Unimplemented, "unsupported sbix graphic type");
  }
}

std::optional<SbixTable> parse_sbix(const std::vector<TableRecord>& records, Bytes font) {
  const TableRecord* rec = find_table(records, make_tag("sbix"));
  if (!rec || !fits(font, rec->offset, rec->length) || rec->length < 8) return std::nullopt;
  const Bytes t = font.subspan(rec->offset, rec->length);
  const std::uint16_t version = be16_at(t, 0), flags = be16_at(t, 2);
  const std::uint32_t count = be32_at(t, 4);
  if (version == 0 || (flags != 1 && flags != 3) || count >= 0x10000) return std::nullopt;
  // Cuts the count to the offsets that fit after the 8-byte header: length 20 leaves 20 / 4 - 2 =
  // 3. The length check above keeps the subtraction from wrapping.
  const std::uint32_t n = std::min<std::uint32_t>(count, rec->length / 4 - 2);
  SbixTable table;
  table.flags = flags;
  table.strikes.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t o = be32_at(t, 8 + 4 * std::size_t(i));
    // One strike offset out of range discards the whole table.
    if (std::uint64_t(o) + 4 > t.size()) return std::nullopt;
    table.strikes.push_back({o, be16_at(t, o), be16_at(t, o + 2)});
  }
  table.table_data.assign(t.begin(), t.end());
  return table;
}

}  // namespace gastrel::tt
