// PFR faces: the header, the logical font the face index selects and its
// physical font, opened for names, metrics and kerning.
#include "gastrel/pfr.h"

#include <algorithm>

#include "gastrel/font.h"
#include "gastrel/type1/face.h"

namespace gastrel {

namespace {

using Failure = std::unexpected<std::string>;

// Reads the kerning pairs of one type-4 extra item.
std::expected<void, std::string> read_kerning(Bytes item, std::vector<PfrKerningPair>& out) {
  if (item.size() < 4) return Failure("truncated PFR kerning item");
  const std::size_t count = item[0];
  // The base is signed and is added to each pair's adjustment, while a one-byte adjustment is
  // unsigned: base -50 with byte 20 gives -30.
  const std::int32_t base = be16s_at(item, 1);
  const std::uint8_t flags = item[3];
  const std::size_t code_size = (flags & 1) ? 2 : 1, adjust_size = (flags & 2) ? 2 : 1;
  std::size_t p = 4;
  for (std::size_t i = 0; i < count; ++i) {
    // p stays at or below item.size(), because each advance follows a check, so this unsigned
    // subtraction cannot wrap.
    if (item.size() - p < 2 * code_size) return Failure("truncated PFR kerning pair");
    const std::uint16_t first = code_size == 2 ? be16_at(item, p) : item[p];
    const std::uint16_t second = code_size == 2 ? be16_at(item, p + 2) : item[p + 1];
    p += 2 * code_size;
    if (item.size() - p < adjust_size) return Failure("truncated PFR kerning adjustment");
    const std::int32_t adjust = adjust_size == 2 ? std::int32_t{be16s_at(item, p)} : std::int32_t{item[p]};
    p += adjust_size;
    out.push_back({first, second, base + adjust});
  }
  return {};
}

FontError table_error(std::string text) { return FontError::invalid_table(std::move(text)); }

}  // namespace

// Walks the record with a running offset, because the position of each part depends on the flags
// and lengths before it. Bounds are tested ahead of the reads, and a failure drops the partly
// filled font, including kerning pairs already read.
std::expected<PfrFont, std::string> PfrFont::parse_physical(Bytes r) {
  const std::uint64_t len = r.size();
  if (len <= 14) return Failure("truncated PFR physical font");
  PfrFont f;
  f.outline_resolution = be16_at(r, 2);
  f.metrics_resolution = be16_at(r, 4);
  if (f.outline_resolution == 0 || f.metrics_resolution == 0) return Failure("invalid zero PFR resolution");
  for (int i = 0; i < 4; ++i) f.bbox[i] = be16s_at(r, 6 + 2 * i);
  const std::uint8_t flags = r[14];
  f.proportional = (flags & 0x04) ? 1 : 0;
  f.vertical = (flags & 0x01) ? 1 : 0;
  std::int32_t standard_advance = 0;
  std::uint64_t p = 15;
  // Without flag 0x04 the record stores one 16-bit advance at bytes 15 and 16 that all its
  // characters share; with it, each character record brings its own.
  if (!(flags & 0x04)) {
    if (len <= 16) return Failure("missing PFR standard advance");
    standard_advance = be16s_at(r, 15);
    p = 17;
  }
  if (flags & 0x80) {
    if (p >= len) return Failure("missing PFR physical extra-item count");
    const std::size_t count = r[p++];
    for (std::size_t i = 0; i < count; ++i) {
      if (p + 1 >= len) return Failure("truncated PFR physical extra item");
      // An item is a length byte, a type byte and the body: at p = 20 with length 10 the body
      // starts at 22 and the next item at 32. Types other than 4 are skipped by that length.
      const std::uint64_t end = p + 2 + r[p];
      if (end > len) return Failure("PFR extra item outside physical font");
      if (r[p + 1] == 4) {
        if (auto k = read_kerning(r.subspan(p + 2, end - p - 2), f.kerning_pairs); !k) return Failure(k.error());
      }
      p = end;
    }
  }
  if (p + 2 >= len) return Failure("missing PFR auxiliary data size");
  const std::uint64_t q = p + 3 + be24_at(r, p);
  if (q >= len) return Failure("missing PFR blue-value count");
  const std::uint64_t n = r[q];
  if (q + 2 * n + 8 >= len) return Failure("missing PFR character count");
  // The n two-byte blue values and six more bytes lie between the count byte and this field: with
  // n = 3 it sits at q + 13, and the character records start at q + 15.
  const std::size_t count = be16_at(r, q + 2 * n + 7);
  if (count == 0) return Failure("PFR physical font has no characters");
  const std::uint64_t code_size = (flags & 0x02) ? 2 : 1;
  // Bytes of a character record after its code and advance, skipped unread: flags 0x28 give 3 + 1
  // + 1 = 5.
  const std::uint64_t rest = 3 + ((flags & 0x08) ? 1 : 0) + ((flags & 0x10) ? 1 : 0) + ((flags & 0x20) ? 1 : 0);
  std::uint64_t c = q + 2 * n + 9;
  // Each record takes at least 4 bytes, so the count is bounded by the record.
  f.codes.reserve(std::min<std::uint64_t>(count, len / 4));
  f.advances.reserve(std::min<std::uint64_t>(count, len / 4));
  for (std::size_t i = 0; i < count; ++i) {
    if (c + code_size > len) return Failure("truncated PFR character code");
    const std::uint16_t code = code_size == 2 ? be16_at(r, c) : r[c];
    c += code_size;
    std::int32_t advance = standard_advance;
    if (flags & 0x04) {
      if (c + 2 > len) return Failure("truncated PFR character advance");
      advance = be16s_at(r, c);
      c += 2;
    }
    if (c + rest > len) return Failure("truncated PFR character descriptor");
    c += rest;
    // Both lists grow together, so one index serves a character's code and its advance.
    f.codes.push_back(code);
    f.advances.push_back(advance);
  }
  return f;
}

Type1Metadata pfr_metadata(const PfrFont& pfr) {
  Type1Metadata m;
  m.font_name = "PFR";
  std::copy_n(pfr.bbox, 4, m.bbox);
  // Integer division truncates, so a resolution of 2048 gives position -204 and thickness 68.
  m.underline_position = static_cast<std::int16_t>(-(static_cast<std::int16_t>(pfr.outline_resolution) / 10));
  m.underline_thickness = static_cast<std::int16_t>(pfr.outline_resolution / 30);
  m.is_fixed_pitch = pfr.proportional == 0;
  return m;
}

// Follows the directory entry to the logical font, and that to the physical font whose parsed
// values fill the shared font data.
FontResult<Font> Font::pfr_face(Bytes data, std::uint64_t face_index, float initial_size) {
  const std::uint64_t size = data.size();
  // The 58-byte minimum also covers the fixed reads at offsets 12 and 41 further down.
  if (size < 58 || be16_at(data, 4) > 4 || data[6] != 0x0D || data[7] != 0x0A || be16_at(data, 8) < 58) {
    return std::unexpected(FontError::invalid_truetype("PFR stream operation: invalid PFR header"));
  }
  const std::uint64_t d = be16_at(data, 12);
  if (d + 1 >= size) return std::unexpected(table_error("truncated PFR logical directory"));
  const std::uint64_t count = be16_at(data, d);
  if (face_index >= count) {
    return std::unexpected(FontError(FontError::Kind::InvalidArgument, "PFR face index out of range"));
  }
  // Entries take five bytes each after the 16-bit count, so face 2 starts at d + 12.
  const std::uint64_t e = d + 2 + 5 * face_index;
  if (e + 1 >= size) return std::unexpected(table_error("truncated PFR logical directory entry"));
  if (e + 4 >= size) return std::unexpected(table_error("invalid PFR logical font offset"));
  const std::uint64_t logical_size = be16_at(data, e), logical_offset = be24_at(data, e + 2);
  if (logical_offset + logical_size > size) return std::unexpected(table_error("PFR logical font outside stream"));
  // With no optional fields the physical size and offset occupy bytes 13 to 17, hence the minimum
  // of 18.
  if (logical_size < 18) return std::unexpected(table_error("truncated PFR logical font"));
  const Bytes lf = data.subspan(logical_offset, logical_size);
  const std::uint8_t f = lf[12];
  std::uint64_t p = 13;
  // Steps over optional fields whose widths the flags give: f = 0x0C skips 2 + 3 bytes and leaves
  // p at 18. p is not checked here; the tests before the later reads catch an overrun.
  if (f & 0x04) {
    p += (f & 0x08) ? 2 : 1;
    if ((f & 0x03) == 0) p += 3;
  }
  if (f & 0x10) p += (f & 0x20) ? 2 : 1;
  if (f & 0x40) {
    if (p >= logical_size) return std::unexpected(table_error("missing PFR extra-item count"));
    const std::size_t items = lf[p++];
    for (std::size_t i = 0; i < items; ++i) {
      if (p >= logical_size) return std::unexpected(table_error("truncated PFR extra item"));
      p += std::uint64_t{lf[p]} + 2;
      if (p > logical_size) return std::unexpected(table_error("PFR extra item outside table"));
    }
  }
  if (p + 1 >= logical_size) return std::unexpected(table_error("truncated PFR physical font size"));
  if (p + 4 >= logical_size) return std::unexpected(table_error("invalid PFR physical font offset"));
  std::uint64_t physical_size = be16_at(lf, p);
  const std::uint64_t physical_offset = be24_at(lf, p + 2);
  // A nonzero header byte 41 means the size has a third, high byte after the offset: 0x1234 with
  // high byte 0x01 is 0x11234.
  if (data[41] != 0) {
    if (p + 5 >= logical_size) return std::unexpected(table_error("truncated high PFR physical font size"));
    physical_size |= std::uint64_t{lf[p + 5]} << 16;
  }
  if (physical_offset + physical_size > size) return std::unexpected(table_error("PFR physical font outside stream"));
  auto pfr = PfrFont::parse_physical(data.subspan(physical_offset, physical_size));
  if (!pfr) return std::unexpected(table_error(std::move(pfr.error())));
  // The face gets one glyph more than there are codes, and that count must fit 16 bits: 0xFFFE
  // codes give 0xFFFF.
  if (pfr->codes.size() > 0xFFFE) return std::unexpected(FontError::invalid_truetype("too many PFR glyphs"));

  const Type1Metadata m = pfr_metadata(*pfr);
  const std::int32_t widest =
      pfr->advances.empty() ? 0 : *std::max_element(pfr->advances.begin(), pfr->advances.end());
  auto shared = non_sfnt_outline_font_data(data, m, static_cast<std::uint16_t>(pfr->codes.size() + 1),
                                           pfr->outline_resolution, widest, initial_size, widest);
  Font font(shared, FaceKind::Pfr);
  // Empties pfr, so the metadata, widest advance and glyph count must be taken before this.
  font.pfr_info = std::move(*pfr);
  shared->face_index = face_index;
  shared->face_count = count;
  finish_outline_face(font, initial_size);
  return font;
}

}  // namespace gastrel
