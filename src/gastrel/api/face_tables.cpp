// The parts of a face record read from the font's own tables: charmap
// encoding tags, bitmap strike records and the sfnt header records.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "gastrel/api/face.h"
#include "gastrel/tt/small_tables.h"

namespace gastrel::api {

namespace {

using tt::make_tag;

// Turns raw font tables and parsed font data into plain records for callers. `strike_sizes`
// dispatches on the font kind and builds its list from BDF or PCF properties, a Windows FNT
// header, or embedded or sbix strikes, with sizes and ppem values in 26.6 units. The `decode_*`
// functions check a minimum length first, then read big-endian fields at fixed offsets, and return
// nullopt for a short table. `vertical_header` goes one step further and adds the font's variation
// deltas to the decoded fields.
constexpr std::int64_t fixed_at(Bytes t, std::size_t o) { return static_cast<std::int32_t>(be32_at(t, o)); }
constexpr std::int64_t u32_at(Bytes t, std::size_t o) { return be32_at(t, o); }

// ---- BDF and PCF strikes ----

std::optional<std::int64_t> int_property(const Font& font, std::string_view name) {
  // The first property that has both the name and an integer value wins; one with the right name
  // but another value type is passed over. Widening to 64 bits keeps unsigned values above
  // 0x7FFFFFFF positive.
  for (const auto& p : font.properties) {
    if (!(p.name == name)) continue;
    if (const auto* i = std::get_if<std::int32_t>(&p.value)) return *i;
    if (const auto* u = std::get_if<std::uint32_t>(&p.value)) return *u;
  }
  return std::nullopt;
}

struct SizeLine {
  std::int64_t point_size = 0, x_resolution = 0, y_resolution = 0;
};

// The first three numbers of the file's last line starting "SIZE ".
std::optional<SizeLine> last_size_line(Bytes text) {
  const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  std::optional<std::string_view> found;
  for (std::size_t at = 0; at < all.size();) {
    // `find` gives npos on a last line without a newline; the `min` turns that into the text's
    // end, and `end + 1` then stops the loop.
    const std::size_t end = std::min(all.find('\n', at), all.size());
    const std::string_view line = all.substr(at, end - at);
    if (line.starts_with("SIZE ")) found = line.substr(5);
    at = end + 1;
  }
  if (!found) return std::nullopt;
  std::int64_t v[3] = {0, 0, 0};
  std::string_view rest = *found;
  for (auto& n : v) {
    const auto start = rest.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    bool negative = false;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    std::size_t digits = 0;
    std::int64_t value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      // The cap of 2^40 leaves room for another multiplication by ten, so a long run of digits
      // cannot overflow.
      value = std::min<std::int64_t>(value * 10 + (rest[digits] - '0'), std::int64_t{1} << 40);
      ++digits;
    }
    // Numbers must be whole. "12.5 75 75" yields 12, then the next number starts at ".5", has no
    // digits, and the entire line is rejected.
    if (digits == 0) return std::nullopt;
    rest.remove_prefix(digits);
    n = negative ? -value : value;
  }
  return SizeLine{v[0], v[1], v[2]};
}

// Limits a value to what a signed 16-bit field holds, so the narrowing casts in `bdf_strike` lose
// nothing. Negative input becomes 0.
std::int64_t clamp15(std::int64_t v) { return std::clamp<std::int64_t>(v, 0, 0x7FFF); }

// GCC 12 takes the engaged `size_line` for a maybe-uninitialised value
// although its one read follows the check that it holds one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
GT_StrikeSize bdf_strike(const Font& font) {
  const FontData& d = *font.data;
  // A PCF font has no text to scan, so it relies on properties and the fallbacks below.
  const auto size_line = font.kind.variant == FaceKind::Bdf ? last_size_line(d.font_bytes) : std::nullopt;
  // Without the properties the head bounds stand in. `y_min` is negated because descent is counted
  // as a positive distance below the baseline.
  const std::int64_t ascent = clamp15(int_property(font, "FONT_ASCENT").value_or(d.head.y_max));
  const std::int64_t descent = clamp15(int_property(font, "FONT_DESCENT").value_or(-std::int64_t{d.head.y_min}));
  GT_StrikeSize s;
  const std::int64_t height = ascent + descent;
  s.height = static_cast<std::int16_t>(clamp15(height));
  // Two thirds of the height, rounded, serves until AVERAGE_WIDTH replaces it: height 13 gives 27
  // / 3 = 9.
  std::int64_t width = (2 * height + 1) / 3;
  if (const auto avg = int_property(font, "AVERAGE_WIDTH")) {
    // The property is in tenths of a pixel, so 72 gives 77 / 10 = 7. Values beyond 327665 are
    // saturated.
    width = std::llabs(*avg) > 327665 ? 0x7FFF : std::llabs((*avg + 5) / 10);
  }
  s.width = static_cast<std::int16_t>(clamp15(width));

  std::int64_t size = 0;
  if (const auto points = int_property(font, "POINT_SIZE")) {
    const std::int64_t p = std::llabs(*points);
    // POINT_SIZE is in tenths of a printer's point, 72.27 to the inch, and becomes 26.6 points at
    // 72 to the inch. Adding half the divisor rounds: 120 gives 55332135 / 72270 = 765, just under
    // 12 points.
    size = p > 328898 ? 0x7FFF : (p * 460800 + 36135) / 72270;
  } else if (size_line && size_line->point_size != 0) {
    size = size_line->point_size >= 0x8000 ? 0x7FFF : size_line->point_size * 64;
  } else {
    size = s.width * 64;
  }
  s.size = size;

  std::int64_t x_res = 0, y_res = 0;
  if (const auto rx = int_property(font, "RESOLUTION_X")) {
    x_res = *rx;
  } else if (size_line) {
    x_res = size_line->x_resolution;
  }
  if (const auto ry = int_property(font, "RESOLUTION_Y")) {
    y_res = *ry;
  } else if (size_line) {
    y_res = size_line->y_resolution;
  }
  // A negative resolution becomes 0 here and is then treated as absent by the ppem calculations.
  x_res = clamp15(x_res);
  y_res = clamp15(y_res);
  if (const auto pixels = int_property(font, "PIXEL_SIZE")) {
    s.y_ppem = *pixels * 64;
  } else {
    // Scales points to pixels at the vertical resolution: 765 at 75 dpi gives 57411 / 72 = 797.
    // With no resolution, one point counts as one pixel.
    s.y_ppem = y_res != 0 ? (size * y_res + 36) / 72 : size;
  }
  // Stretches the vertical ppem by the ratio of resolutions, rounded. With 100 by 75 dpi and
  // `y_ppem` 768 the result is 76837 / 75 = 1024. If either resolution is 0, pixels count as
  // square.
  s.x_ppem = x_res != 0 && y_res != 0 ? (y_res / 2 + x_res * s.y_ppem) / y_res : s.y_ppem;
  return s;
}
#pragma GCC diagnostic pop

// ---- sfnt strikes ----

std::int64_t strike_width(const FontData& d, std::int64_t x_ppem) {
  const std::int64_t upem = d.head.units_per_em;
  // Scales the average character width to pixels, rounding to nearest; an OS/2 version of 0xFFFF
  // is treated like a missing table. The test on `upem` also guards the division.
  if (d.os2 && d.os2->version != 0xFFFF && upem != 0) return (x_ppem * d.os2->xAvgCharWidth + upem / 2) / upem;
  return x_ppem;
}

std::vector<GT_StrikeSize> embedded_strikes(const FontData& d) {
  std::vector<GT_StrikeSize> out;
  for (const auto& strike : d.sbit->strikes) {
    // Skipped strikes leave no gap, so a position in the result can differ from the position in
    // `strikes`.
    if (strike.ppem_x == 0 || strike.ppem_y == 0) continue;
    std::int64_t a = strike.ascender, dsc = strike.descender;
    // A positive descender beside a negative vertical one is taken to have the wrong sign. With
    // ascender 12 and descender 3 the height becomes 15 instead of 9.
    if (dsc > 0 && strike.vert_descender < 0) dsc = -dsc;
    // If both horizontal values are 0 the vertical pair is used, and if that is 0 too, the ppem
    // alone gives the height.
    if (a == 0 && dsc == 0) {
      a = strike.vert_ascender;
      dsc = strike.vert_descender;
      if (a == 0 && dsc == 0) a = strike.ppem_y;
    }
    GT_StrikeSize s;
    const std::int64_t height = a - dsc;
    s.height = static_cast<std::int16_t>(height != 0 ? height : strike.ppem_y);
    s.width = static_cast<std::int16_t>(strike_width(d, strike.ppem_x));
    s.size = strike.ppem_y * 64;
    s.x_ppem = strike.ppem_x * 64;
    s.y_ppem = strike.ppem_y * 64;
    out.push_back(s);
  }
  return out;
}

std::vector<GT_StrikeSize> sbix_strikes(const FontData& d) {
  std::vector<GT_StrikeSize> out;
  const std::int64_t upem = d.head.units_per_em;
  for (const auto& strike : d.sbix->strikes) {
    if (strike.ppem == 0) continue;
    // A 16.16 factor from font units to 26.6 pixels; 1 << 22 is 64 * 65536. An em of 0 gets the
    // largest 32-bit value in place of a division by zero.
    const std::int64_t y_scale = upem == 0 ? 0x7FFFFFFF : (std::int64_t{strike.ppem} * (1 << 22) + upem / 2) / upem;
    const std::int64_t extent = std::int64_t{d.hhea.ascender} - d.hhea.descender + d.hhea.lineGap;
    GT_StrikeSize s;
    // The shift drops 16 bits of scale fraction and 6 of pixel fraction. Adding 0x8000 makes up
    // for the truncated scale: ppem 20, em 1000 and extent 1200 give a scale of 83886 and a height
    // of 24, where the bare product would give 23.
    s.height = static_cast<std::int16_t>((extent * y_scale + 0x8000) >> 22);
    s.width = static_cast<std::int16_t>(strike_width(d, strike.ppem));
    s.size = s.x_ppem = s.y_ppem = std::int64_t{strike.ppem} * 64;
    out.push_back(s);
  }
  return out;
}

}  // namespace

// Returns 0 where no encoding tag applies. `bitmap_format` suppresses the Unicode tag on platform
// 0 but not on platform 2.
std::uint32_t charmap_encoding_tag(std::uint16_t platform_id, std::uint16_t encoding_id, bool bitmap_format) {
  switch (platform_id) {
    case 0:
    case 2: return bitmap_format && platform_id == 0 ? 0 : make_tag("unic");
    case 1: return encoding_id == 0 ? make_tag("armn") : 0;
    case 3: {
      // Indexed by encoding id, so the zeros at 7 to 9 must stay to keep the second "unic" at id
      // 10.
      constexpr std::uint32_t TAGS[] = {make_tag("symb"), make_tag("unic"), make_tag("sjis"), make_tag("gb  "),
                                        make_tag("big5"), make_tag("wans"), make_tag("joha"), 0,
                                        0,                0,                make_tag("unic")};
      return encoding_id < std::size(TAGS) ? TAGS[encoding_id] : 0;
    }
    case 7: {
      constexpr std::uint32_t TAGS[] = {make_tag("ADOB"), make_tag("ADBE"), make_tag("ADBC"), make_tag("lat1")};
      return encoding_id < std::size(TAGS) ? TAGS[encoding_id] : 0;
    }
    default: return 0;
  }
}

GT_StrikeSize fnt_strike(const FntStrikeFields& f) {
  const std::int64_t v = f.vertical_resolution != 0 ? f.vertical_resolution : 72;
  const std::int64_t h = f.horizontal_resolution != 0 ? f.horizontal_resolution : 72;
  std::int64_t p = std::int64_t{f.nominal_point_size} * 64;
  // Rounds to whole pixels: 10 points at 96 dpi is 640, then 853, then 832, which is 13 * 64.
  std::int64_t y_ppem = ((v * p + 32) / 72 + 32) & ~std::int64_t{63};
  // The nominal size may not exceed the real bitmap height. With 12 pixel rows the ppem above
  // drops to 768, and the point size is worked back as 55344 / 96 = 576, or 9 points. `x_ppem`
  // below uses this reduced size.
  if (std::int64_t{f.pixel_height} * 64 < y_ppem) {
    y_ppem = std::int64_t{f.pixel_height} * 64;
    p = (std::int64_t{f.pixel_height} * 4608 + v / 2) / v;
  }
  GT_StrikeSize s;
  s.height = static_cast<std::int16_t>(f.pixel_height + f.external_leading);
  s.width = static_cast<std::int16_t>(f.average_width);
  s.size = p;
  s.y_ppem = y_ppem;
  s.x_ppem = ((p * h + 36) / 72 + 32) & ~std::int64_t{63};
  return s;
}

std::vector<GT_StrikeSize> strike_sizes(const Font& font) {
  const FontData& d = *font.data;
  switch (font.kind.variant) {
    case FaceKind::Bdf:
    case FaceKind::Pcf: return {bdf_strike(font)};
    case FaceKind::Sfnt:
      // Embedded strikes take precedence: once `sbit` is present, sbix is not consulted, even if
      // the resulting list is empty.
      if (d.sbit) return embedded_strikes(d);
      if (d.sbix && !font.sbix_disabled) return sbix_strikes(d);
      return {};
    case FaceKind::WinFnt: {
      const WinFntHeader& h = font.kind.winfnt;
      return {fnt_strike({h.points, h.vert_res, h.horiz_res, h.external_leading, h.pix_height, h.avg_width})};
    }
    default: return {};
  }
}

std::optional<GT_HeadRecord> decode_head(Bytes t) {
  if (t.size() < 54) return std::nullopt;
  GT_HeadRecord h;
  tt::read_head_fields(t, h);
  h.table_version = fixed_at(t, 0);
  h.font_revision = fixed_at(t, 4);
  h.checksum_adjust = u32_at(t, 8);
  h.magic_number = u32_at(t, 12);
  // The 64-bit dates are kept as a high and a low word.
  h.created = {u32_at(t, 20), u32_at(t, 24)};
  h.modified = {u32_at(t, 28), u32_at(t, 32)};
  h.font_direction = be16s_at(t, 48);
  h.glyph_data_format = be16s_at(t, 52);
  return h;
}

std::optional<GT_MaxpRecord> decode_maxp(Bytes t) {
  if (t.size() < 6) return std::nullopt;
  // Fields past the end of a truncated table read as 0, so six bytes, the version and glyph count,
  // are enough to succeed.
  const auto field = [&](std::size_t o) -> std::uint16_t { return fits(t, o, 2) ? be16_at(t, o) : 0; };
  GT_MaxpRecord m;
  m.version = fixed_at(t, 0);
  // Must follow the table's field order, since entry i is read from offset 4 + 2 * i;
  // `max_component_depth`, at index 13, comes from offset 30.
  std::uint16_t* fields[] = {&m.num_glyphs,          &m.max_points,          &m.max_contours,
                             &m.max_composite_points, &m.max_composite_contours, &m.max_zones,
                             &m.max_twilight_points, &m.max_storage,         &m.max_function_defs,
                             &m.max_instruction_defs, &m.max_stack_elements, &m.max_size_of_instructions,
                             &m.max_component_elements, &m.max_component_depth};
  // A version 0.5 table holds the glyph count alone; what follows it in the
  // file belongs to other tables.
  const std::size_t count = m.version >= 0x00010000 ? std::size(fields) : 1;
  for (std::size_t i = 0; i < count; ++i) *fields[i] = field(4 + 2 * i);
  // Fonts that declare too few function definitions still get room for the
  // usual number.
  if (m.version >= 0x00010000) m.max_function_defs = std::max<std::uint16_t>(m.max_function_defs, 64);
  return m;
}

std::optional<GT_MetricsHeader> decode_metrics_header(Bytes t) {
  if (t.size() < 36) return std::nullopt;
  GT_MetricsHeader h;
  h.version = fixed_at(t, 0);
  h.ascender = be16s_at(t, 4);
  h.descender = be16s_at(t, 6);
  h.line_gap = be16s_at(t, 8);
  h.advance_max = be16_at(t, 10);
  h.min_side_bearing_1 = be16s_at(t, 12);
  h.min_side_bearing_2 = be16s_at(t, 14);
  h.max_extent = be16s_at(t, 16);
  h.caret_slope_rise = be16s_at(t, 18);
  h.caret_slope_run = be16s_at(t, 20);
  h.caret_offset = be16s_at(t, 22);
  for (std::size_t i = 0; i < 4; ++i) h.reserved[i] = be16s_at(t, 24 + 2 * i);
  h.metric_data_format = be16s_at(t, 32);
  h.number_of_metrics = be16_at(t, 34);
  return h;
}

std::optional<GT_PostRecord> decode_post(Bytes t) {
  // Covers the fixed header; glyph name data after it is not read here.
  if (t.size() < 32) return std::nullopt;
  GT_PostRecord p;
  p.format_type = fixed_at(t, 0);
  p.italic_angle = fixed_at(t, 4);
  p.underline_position = be16s_at(t, 8);
  p.underline_thickness = be16s_at(t, 10);
  p.is_fixed_pitch = u32_at(t, 12);
  p.min_mem_type42 = u32_at(t, 16);
  p.max_mem_type42 = u32_at(t, 20);
  p.min_mem_type1 = u32_at(t, 24);
  p.max_mem_type1 = u32_at(t, 28);
  return p;
}

std::optional<GT_PcltRecord> decode_pclt(Bytes t) {
  if (t.size() < 54) return std::nullopt;
  GT_PcltRecord p;
  p.version = fixed_at(t, 0);
  p.font_number = u32_at(t, 4);
  p.pitch = be16_at(t, 8);
  p.x_height = be16_at(t, 10);
  p.style = be16_at(t, 12);
  p.type_family = be16_at(t, 14);
  p.cap_height = be16_at(t, 16);
  p.symbol_set = be16_at(t, 18);
  // Raw bytes are copied at their fixed lengths, with no terminator added.
  std::copy_n(t.begin() + 20, 16, p.type_face.begin());
  std::copy_n(t.begin() + 36, 8, p.character_complement.begin());
  std::copy_n(t.begin() + 44, 6, p.file_name.begin());
  // Stored as a signed byte, so 0xFD reads as -3.
  p.stroke_weight = static_cast<std::int8_t>(t[50]);
  p.width_type = static_cast<std::int8_t>(t[51]);
  p.serif_style = t[52];
  p.reserved = t[53];
  return p;
}

// Gives nullopt for a missing or short `vhea` table, and the unadjusted header when the font has
// no MVAR data.
std::optional<GT_MetricsHeader> vertical_header(const Font& font) {
  auto table = font.load_sfnt_table(make_tag("vhea"));
  if (!table) return std::nullopt;
  auto h = decode_metrics_header(*table);
  const FontData& d = *font.data;
  if (!h || !d.mvar) return h;
  // Uses the first record with the tag; an absent tag yields 0 and leaves its field unchanged.
  const auto delta = [&](const char (&tag)[5]) -> std::int32_t {
    for (const auto& r : d.mvar->records) {
      if (r.tag == make_tag(tag)) return d.mvar->store.item_delta(r.outer, r.inner, d.normalized_coords);
    }
    return 0;
  };
  // The sum is formed in 32 bits and cut to 16, so it wraps rather than saturates: 32767 plus 1
  // becomes -32768.
  const auto add = [](std::int16_t v, std::int32_t dv) { return static_cast<std::int16_t>(v + dv); };
  h->ascender = add(h->ascender, delta("vasc"));
  h->descender = add(h->descender, delta("vdsc"));
  h->line_gap = add(h->line_gap, delta("vlgp"));
  h->caret_slope_rise = add(h->caret_slope_rise, delta("vcrs"));
  h->caret_slope_run = add(h->caret_slope_run, delta("vcrn"));
  h->caret_offset = add(h->caret_offset, delta("vcof"));
  return h;
}

}  // namespace gastrel::api
