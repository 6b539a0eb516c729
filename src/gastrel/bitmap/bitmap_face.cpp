// Bitmap faces: a fixed-size face in sfnt shape, built from the summary a
// PCF or BDF reader made. Glyph images stay in the file bytes, unread.
#include <algorithm>

#include "gastrel/font.h"

namespace gastrel {

namespace {

// Entries sorted by code (stably, so the first of equal codes wins), glyph 0
// and repeated codes dropped, as one single-code group each.
tt::CmapTable bitmap_cmap(std::vector<BitmapCharCode> entries, bool unicode) {
  std::erase_if(entries, [](const BitmapCharCode& e) { return e.glyph == 0; });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BitmapCharCode& a, const BitmapCharCode& b) { return a.code < b.code; });
  const auto last = std::unique(entries.begin(), entries.end(),
                                [](const BitmapCharCode& a, const BitmapCharCode& b) { return a.code == b.code; });
  entries.erase(last, entries.end());

  tt::Format12Subtable groups;
  groups.platformID = unicode ? 3 : 0;
  groups.encodingID = unicode ? 1 : 0;
  groups.startCharCode.reserve(entries.size());
  groups.endCharCode.reserve(entries.size());
  groups.glyphID.reserve(entries.size());
  for (const auto& e : entries) {
    groups.startCharCode.push_back(e.code);
    groups.endCharCode.push_back(e.code);
    groups.glyphID.push_back(e.glyph);
  }
  tt::CmapTable cmap;
  cmap.records.push_back({0, 0, groups.platformID, groups.encodingID, 12});
  cmap.format12.push_back(std::move(groups));
  cmap.prepare_lookups();
  return cmap;
}

}  // namespace

FontResult<Font> Font::bitmap_face(Bytes bytes, std::uint64_t face_index, BitmapFaceSummary summary,
                                   FaceKind kind, float initial_size) {
  if (face_index != 0) return std::unexpected(single_face_index_error(face_index));

  const std::int16_t width = std::max<std::int16_t>(summary.cell_width, 1);
  const std::int16_t height = std::max<std::int16_t>(summary.cell_height, 1);
  const std::int16_t x_max = add16_saturating(summary.x_min, width);
  const std::int16_t y_max = add16_saturating(summary.descent, height);

  FontData d;
  d.font_bytes.assign(bytes.begin(), bytes.end());
  d.head.units_per_em = static_cast<std::uint16_t>(height);
  d.head.x_min = summary.x_min;
  d.head.y_min = summary.descent;
  d.head.x_max = x_max;
  d.head.y_max = y_max;
  d.head.lowest_rec_ppem =
      summary.glyph_count_check == 0 ? static_cast<std::uint16_t>(std::max<std::int16_t>(summary.pixel_size, 1)) : 0;
  d.hhea.ascender = y_max;
  d.hhea.descender = summary.descent;
  d.hhea.advanceWidthMax = static_cast<std::uint16_t>(width);
  d.hhea.numberOfHMetrics = 1;
  d.hmtx.long_metrics.push_back({static_cast<std::uint16_t>(width), summary.x_min});
  // The extra glyph 0 is the empty one no code maps to.
  d.maxp.numGlyphs = summary.glyph_count == 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(summary.glyph_count + 1);
  d.name.family = summary.family_name;
  d.name.style = "Regular";
  d.cmap = bitmap_cmap(std::move(summary.char_map), summary.unicode);
  d.face_index = face_index;
  d.face_count = 1;
  d.initial_size = initial_size;
  auto shared = FontData::make_shared(std::move(d));

  Font font(shared, kind);
  font.family_name = std::move(summary.family_name);
  font.style_name = "Regular";
  font.properties = std::move(summary.properties);
  font.initial_size = initial_size;
  font.autohint_globals = FaceGlobals(shared, 0);
  // Open at the cell size, whatever size was asked for.
  font.size_metrics =
      SizeMetrics::from_pixel_size(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), *shared);
  sync_active_size_metrics(*shared, font.size_metrics);
  return font;
}

}  // namespace gastrel
