// Windows FNT faces: one bare raster font resource, opened for its names
// and metrics; its glyph bitmaps are not read.
#include "gastrel/bitmap/winfnt.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "gastrel/font.h"
#include "gastrel/type1/records.h"
#include "gastrel/utf8.h"

namespace gastrel {

namespace {

constexpr std::size_t V2_HEADER = 118;
// Version 3.0 adds the fields from byte 118 on, ending with the 16 bytes at 132: 132 + 16 = 148.
constexpr std::size_t V3_HEADER = 148;

// Reads each field at its fixed byte offset, as many sit unaligned. The caller must have checked
// that d holds the header of its version: 118 bytes, or 148 for 3.0.
WinFntHeader read_header(Bytes d) {
  WinFntHeader h;
  h.version = le16_at(d, 0);
  h.size = le32_at(d, 2);
  std::copy_n(d.begin() + 6, 60, h.copyright.begin());
  h.type = le16_at(d, 66);
  h.points = le16_at(d, 68);
  h.vert_res = le16_at(d, 70);
  h.horiz_res = le16_at(d, 72);
  h.ascent = le16_at(d, 74);
  h.internal_leading = le16_at(d, 76);
  h.external_leading = le16_at(d, 78);
  h.italic = d[80];
  h.underline = d[81];
  h.strike_out = d[82];
  h.weight = le16_at(d, 83);
  h.charset = d[85];
  h.pix_width = le16_at(d, 86);
  h.pix_height = le16_at(d, 88);
  h.pitch_and_family = d[90];
  h.avg_width = le16_at(d, 91);
  h.max_width = le16_at(d, 93);
  h.first_char = d[95];
  h.last_char = d[96];
  h.default_char = d[97];
  h.break_char = d[98];
  h.width_bytes = le16_at(d, 99);
  h.device = le32_at(d, 101);
  h.face = le32_at(d, 105);
  h.bits_pointer = le32_at(d, 109);
  h.bits_offset = le32_at(d, 113);
  h.reserved = d[117];
  if (h.version == 0x0300) {
    h.flags = le32_at(d, 118);
    h.a_space = le16_at(d, 122);
    h.b_space = le16_at(d, 124);
    h.c_space = le16_at(d, 126);
    h.color_pointer = le32_at(d, 128);
  }
  // Version 2.0 resources may end before these bytes: what is missing reads 0.
  for (std::size_t i = 0; i < 16 && 132 + i < d.size(); ++i) h.reserved1[i] = d[132 + i];
  return h;
}

FontError unknown(const char* text) { return FontError(FontError::Kind::UnknownFileFormat, text); }

}  // namespace

// The font has one real size, so the request is only compared with it: a matching pixel height
// yields the metrics, another height is OutOfRange.
std::expected<SizeMetrics, SizeRequestError> winfnt_size_for_request(const WinFntHeader& h, const SizeRequest& req) {
  using E = SizeRequestError;
  std::int64_t points = std::int64_t{h.points} * 64;
  const std::int64_t vres = h.vert_res != 0 ? h.vert_res : 72, hres = h.horiz_res != 0 ? h.horiz_res : 72;
  // Points become pixels at vres, rounded to a whole pixel in 26.6. For 10 points at 96: (96 * 640
  // + 32) / 72 = 853, plus 32 and masked gives 832, which is 13 pixels.
  std::int64_t nominal = ((vres * points + 32) / 72 + 32) & ~std::int64_t{63};
  const std::int64_t cell = std::int64_t{h.pix_height} * 64;
  const std::int64_t limit = std::min(nominal, cell);
  std::int64_t height = req.height;
  if (req.vertical_resolution != 0) {
    std::int64_t product = 0, sum = 0;
    // A given resolution means the height is in points. Overflow is tested ahead of the request
    // type, so OutOfRange wins over UnsupportedRequest.
    if (__builtin_mul_overflow(req.height, std::int64_t{req.vertical_resolution}, &product) ||
        __builtin_add_overflow(product, std::int64_t{36}, &sum)) {
      return std::unexpected(E::OutOfRange);
    }
    height = sum / 72;
  }
  if (req.request_type == SizeRequestType::Bbox || req.request_type == SizeRequestType::Cell ||
      req.request_type == SizeRequestType::Scales) {
    return std::unexpected(E::UnsupportedRequest);
  }
  if (height > INT64_MAX - 32) return std::unexpected(E::OutOfRange);
  const std::int64_t px = (height + 32) >> 6;
  // A nominal request is matched against the smaller of nominal size and cell height, the
  // remaining types against the cell height.
  const std::int64_t wanted = req.request_type == SizeRequestType::Nominal ? limit >> 6 : std::int64_t{h.pix_height};
  if (px != wanted) return std::unexpected(E::OutOfRange);
  if (nominal > cell) {
    // The nominal size is taller than the cell, so points are worked back from the cell; 4608 is
    // 64 * 72. A cell of 12 at 96 gives (55296 + 48) / 96 = 576, or 9 points.
    points = (std::int64_t{h.pix_height} * 4608 + vres / 2) / vres;
    nominal = cell;
  }
  auto fits32 = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  SizeMetrics m;
  m.x_scale = m.y_scale = 0x10000;
  m.ascender = std::int32_t{h.ascent} * 64;
  // An ascent of 10 in a cell of 13 leaves 3 pixels below the baseline, stored as -192.
  m.descender = (std::int32_t{h.ascent} - h.pix_height) * 64;
  m.height = std::int32_t{static_cast<std::int16_t>(h.pix_height + h.external_leading)} * 64;
  m.max_advance = std::int32_t{h.max_width} * 64;
  m.x_resolution = req.horizontal_resolution != 0 ? req.horizontal_resolution : 72;
  m.y_resolution = req.vertical_resolution != 0 ? req.vertical_resolution : 72;
  // A requested value outside 32 bits is replaced by the point size worked out above.
  m.char_width = static_cast<std::int32_t>(fits32(req.width) ? req.width : points);
  m.char_height = static_cast<std::int32_t>(fits32(req.height) ? req.height : points);
  m.x_ppem = static_cast<std::uint16_t>(std::min<std::int64_t>(((points * hres + 36) / 72 + 32) >> 6, 65535));
  m.y_ppem = static_cast<std::uint16_t>(std::min<std::int64_t>(nominal >> 6, 65535));
  return m;
}

// A probe on the header alone: it does not look at the version and, unlike winfnt_face, wants the
// face name to start past the 118-byte header.
bool has_winfnt_header_shape(Bytes d) {
  if (d.size() < V2_HEADER) return false;
  const std::uint64_t size = le32_at(d, 2), face = le32_at(d, 105);
  return size >= V2_HEADER && size <= d.size() && face >= V2_HEADER && face < size && (le16_at(d, 66) & 1) == 0 &&
         le16_at(d, 88) != 0 && d[95] <= d[96];
}

FontResult<Font> Font::winfnt_face(Bytes data, std::uint64_t face_index, float initial_size) {
  if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
  if (data.size() < V2_HEADER) return std::unexpected(FontError::invalid_truetype("Windows FNT header too short"));
  const std::uint16_t version = le16_at(data, 0);
  if (version != 0x0200 && version != 0x0300) return std::unexpected(unknown("unsupported Windows FNT version"));
  const std::size_t header_size = version == 0x0300 ? V3_HEADER : V2_HEADER;
  if (data.size() < header_size) return std::unexpected(FontError::invalid_truetype("Windows FNT v3 header too short"));
  const WinFntHeader h = read_header(data);
  // The stated size may be smaller than the data; the face name is then searched only within the
  // stated size.
  if (h.size < header_size || h.size > data.size()) return std::unexpected(unknown("invalid Windows FNT file size"));
  if (h.type & 1) return std::unexpected(unknown("Windows FNT vector fonts are unsupported"));
  if (h.pix_height == 0 || h.last_char < h.first_char || h.face >= h.size) {
    return std::unexpected(FontError::invalid_truetype("invalid Windows FNT face metadata"));
  }

  const Bytes name_bytes = data.subspan(h.face, h.size - h.face);
  // Without a NUL the name runs to the end of the stated size.
  const auto nul = std::find(name_bytes.begin(), name_bytes.end(), std::uint8_t{0});
  std::string family = utf8_lossy(name_bytes.first(static_cast<std::size_t>(nul - name_bytes.begin())));

  FontData d;
  d.font_bytes.assign(data.begin(), data.end());
  // One font unit equals one pixel, so ascent, widths and line gap go in unscaled.
  d.head.units_per_em = h.pix_height;
  d.head.x_max = static_cast<std::int16_t>(h.max_width);
  d.head.y_max = static_cast<std::int16_t>(h.pix_height);
  d.head.mac_style = h.italic ? 2 : 0;
  d.hhea.ascender = static_cast<std::int16_t>(h.ascent);
  d.hhea.descender = static_cast<std::int16_t>(h.ascent - h.pix_height);
  d.hhea.lineGap = static_cast<std::int16_t>(h.external_leading);
  d.hhea.advanceWidthMax = h.max_width;
  d.hhea.numberOfHMetrics = 1;
  // A single entry serves all glyphs, with the wider of average and maximum width as its advance.
  d.hmtx.long_metrics.push_back({std::max(h.avg_width, h.max_width), 0});
  // Both ends count: 32 to 255 gives 224 glyphs. The range test above keeps the result at 1 or
  // more.
  d.maxp.numGlyphs = static_cast<std::uint16_t>(h.last_char - h.first_char + 1);
  d.name.family = family;
  d.name.style = "Regular";
  d.initial_size = initial_size;
  auto shared = FontData::make_shared(std::move(d));

  FaceKind kind(FaceKind::WinFnt);
  kind.winfnt = h;
  Font font(shared, kind);
  font.family_name = std::move(family);
  font.style_name = "Regular";
  font.italic = h.italic != 0;
  font.initial_size = initial_size;
  font.autohint_globals = FaceGlobals(shared, font.italic ? 1 : 0);
  const std::int32_t size = char_size_26dot6(initial_size);
  auto metrics = SizeMetrics::try_from_char_size(size, size, *shared);
  // If no metrics can be made for the initial size, 1 by 1 pixel stands in and the face still
  // opens.
  font.size_metrics = metrics ? *metrics : SizeMetrics::from_pixel_size(1, 1, *shared);
  sync_active_size_metrics(*shared, font.size_metrics);
  return font;
}

}  // namespace gastrel
