/*
 * Turns a metrics file and a sheet of grey samples into a ZudFont, then measures text and draws it
 * as a mask. from_zudfont_glyph_data reduces an image or a pending failure to samples and hands
 * them to from_zudfont_parts, which clips the 256 records to the sheet once, so drawing need not
 * check sheet bounds per pixel. Drawing converts the text to Latin-1 bytes, sizes the mask with
 * measure, then copies one box per byte at a moving pen. A pending sheet error travels inside the
 * font and surfaces only when a mask with pixels is requested.
 */
#include "quarne/font/zudfont.h"

#include <algorithm>
#include <limits>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/telemetry_counters.h"

namespace quarne::font {

namespace {

constexpr std::string_view MAGIC = "ZUDfont\n";
constexpr std::string_view DATA_LINE = "DATA\n";
constexpr std::size_t RECORD_BYTES = 20;
constexpr std::size_t TABLE_BYTES = 256 * RECORD_BYTES;

// The text Python shows when a method fails without saying why.
constexpr std::string_view GETMASK_FAILED =
    "<method 'getmask' of 'ImagingFont' objects> returned a result with an exception set";

ZudError table_size_error() { return ZudError::value("descriptor table has wrong size"); }
ZudError getmask_failed() { return ZudError::make(ZudError::Kind::SystemError, std::string(GETMASK_FAILED)); }
ZudError too_many_characters() { return ZudError::value("too many characters in string"); }

// Big-endian two's complement: the bytes FF FE combine to 65,534, and the cast through int16_t
// makes that -2.
std::int32_t read_i16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
}

// Records of the table with their source boxes clipped to the sheet; the
// destination box shrinks by what the source loses.
BitmapGlyph read_glyph(const std::uint8_t* p, std::int32_t sheet_width, std::int32_t sheet_height) {
  // Ten consecutive 16-bit fields fill the 20-byte record: advance, destination box, source box,
  // in the member order of BitmapGlyph.
  BitmapGlyph g{read_i16(p),      read_i16(p + 2),  read_i16(p + 4),  read_i16(p + 6),
                read_i16(p + 8),  read_i16(p + 10), read_i16(p + 12), read_i16(p + 14),
                read_i16(p + 16), read_i16(p + 18)};
  // The destination edge must move before the source edge is reset, because the shift is read from
  // src_x0. With src_x0 = -3 and dest_x0 = 2, the box becomes src_x0 = 0 and dest_x0 = 5.
  if (g.src_x0 < 0) g.dest_x0 -= g.src_x0, g.src_x0 = 0;
  if (g.src_y0 < 0) g.dest_y0 -= g.src_y0, g.src_y0 = 0;
  // src_x1 exceeds the sheet only when the sheet is narrower than 32,768, so
  // the sums stay far inside 32 bits.
  if (g.src_x1 > sheet_width) g.dest_x1 += sheet_width - g.src_x1, g.src_x1 = sheet_width;
  // On a sheet 10 rows high, src_y1 = 12 with dest_y1 = 4 becomes src_y1 = 10 and dest_y1 = 2.
  if (g.src_y1 > sheet_height) g.dest_y1 += sheet_height - g.src_y1, g.src_y1 = sheet_height;
  // A box wholly outside the sheet leaves here with x1 below x0, or y1 below y0. That is not a
  // parse error; getmask refuses such a glyph only when the text uses it.
  return g;
}

// Decodes one UTF-8 sequence at `i`; malformed bytes decode as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<std::uint8_t>(s[i++]);
  if (b0 < 0x80) return b0;
  // The lead byte gives the number of continuation bytes; -1 marks a stray continuation byte (0x80
  // to 0xBF).
  const int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : -1;
  if (extra < 0 || b0 > 0xF4) return U'\uFFFD';
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t cp = b0 & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // The offending byte is not consumed, so the next call decodes it as the start of a new
    // sequence.
    if (i >= s.size() || (static_cast<std::uint8_t>(s[i]) & 0xC0) != 0x80) return U'\uFFFD';
    cp = cp << 6 | (static_cast<std::uint8_t>(s[i++]) & 0x3F);
  }
  return cp;
}

// `position` counts characters while `i` counts UTF-8 bytes, since the error reports a character
// index. Malformed UTF-8 fails here too, because its U+FFFD lies above 0xFF.
Result<Bytes> latin1_bytes(std::string_view utf8) {
  Bytes out;
  out.reserve(utf8.size());
  std::size_t position = 0;
  for (std::size_t i = 0; i < utf8.size(); ++position) {
    const char32_t cp = next_code_point(utf8, i);
    if (cp > 0xFF) return fail(latin1_encode_error(utf8, position, cp));
    out.push_back(static_cast<std::uint8_t>(cp));
  }
  return out;
}

// The advance sum up to the first NUL, in signed 32 bits.
Result<std::int32_t> measure(const ZudFont::Glyphs& glyphs, std::span<const std::uint8_t> bytes) {
  // Negative advances are allowed, so the sum can end below zero; getlength returns that as it is,
  // while getmask rejects it.
  std::int32_t width = 0;
  for (const std::uint8_t b : bytes) {
    if (b == 0) break;
    // Reachable within the text limit: 65,538 glyphs of advance 32,767 sum to 2,147,483,646, and
    // one more overflows.
    if (__builtin_add_overflow(width, glyphs[b].advance_x, &width))
      return fail(ZudError::dimension("ZUDfont text width overflow"));
  }
  return width;
}

}  // namespace

ZudError latin1_encode_error(std::string_view text, std::size_t position, char32_t code_point) {
  // \uXXXX below U+10000, else \UXXXXXXXX, in lower-case hexadecimal.
  const auto cp = static_cast<std::uint32_t>(code_point);
  const int digits = cp < 0x10000 ? 4 : 8;
  std::string shown = cp < 0x10000 ? "\\u" : "\\U";
  for (int k = digits - 1; k >= 0; --k) shown.push_back("0123456789abcdef"[(cp >> (4 * k)) & 15]);
  UnicodeEncodeInfo info;
  info.message = common::format(
      "'latin-1' codec can't encode character '{}' in position {}: ordinal not in range(256)",
      shown, position);
  info.encoding = "latin-1";
  info.object = std::string(text);
  info.start = position;
  info.end = position + 1;
  info.reason = "ordinal not in range(256)";
  return ZudError::unicode_encode(std::move(info));
}

Result<Bytes> ZudFontTextInput::into_bytes() const {
  if (const auto* b = std::get_if<Bytes>(&value)) return *b;
  return latin1_bytes(std::get<std::string>(value));
}

// Checks run in a fixed order that decides which error a doubly broken font reports: magic, info
// lines, table size, sheet dimensions, sample count. The glyph table, sheet and info lines go into
// shared pointers to const, which is what lets clones share them.
Result<ZudFont> ZudFont::from_zudfont_parts(std::span<const std::uint8_t> metrics,
                                            bool sheet_is_grey, std::int32_t sheet_width,
                                            std::int32_t sheet_height, raster::ByteSamples samples,
                                            std::optional<ZudError> pending_error) {
  const std::string_view text(reinterpret_cast<const char*>(metrics.data()), metrics.size());
  if (!text.starts_with(MAGIC)) return fail(ZudError::make(ZudError::Kind::SyntaxError, "Not a ZUDfont file"));

  // The skipped line, then info lines up to the exact line "DATA\n". Lines
  // end at a line feed only.
  std::size_t pos = text.find('\n', MAGIC.size());
  // `pos + 1 >= size` also rejects a file that ends right after the skipped line.
  if (pos == std::string_view::npos || pos + 1 >= text.size()) return fail(table_size_error());
  ++pos;
  auto info = std::make_shared<InfoLines>();
  for (;;) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return fail(table_size_error());
    // The line keeps its line feed, both for the comparison with DATA_LINE and in the stored info.
    // "DATA\r\n" therefore does not end the header and is kept as an info line.
    const std::string_view line = text.substr(pos, end + 1 - pos);
    pos = end + 1;
    if (line == DATA_LINE) break;
    info->emplace_back(line.begin(), line.end());
  }
  // `pos` is at most the text size here, so the subtraction cannot wrap. Bytes after the
  // 5,120-byte table are ignored.
  if (text.size() - pos < TABLE_BYTES) return fail(table_size_error());

  if (sheet_width < 0) return fail(ZudError::dimension("ZUDfont bitmap width exceeds i32"));
  if (sheet_height < 0) return fail(ZudError::dimension("ZUDfont bitmap height exceeds i32"));
  // Both factors are known to be non-negative by now, so the casts keep their values and the
  // product is exact in 64 bits. Without this match, the clipped boxes would not guarantee reads
  // inside the samples.
  if (samples.size() != static_cast<std::uint64_t>(sheet_width) * static_cast<std::uint64_t>(sheet_height))
    return fail(ZudError::internal(common::format("ZUDfont sheet has {} samples for {}×{}",
                                                  samples.size(), sheet_width, sheet_height)));

  auto glyphs = std::make_shared<Glyphs>();
  // Starting both at 0 keeps the baseline inside the extent, so height and baseline cannot be
  // negative. All 256 records count, whether or not a text uses them: boxes spanning -9 to 3 give
  // height 12 and baseline 9.
  std::int32_t top = 0, bottom = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const BitmapGlyph g = read_glyph(metrics.data() + pos + i * RECORD_BYTES, sheet_width, sheet_height);
    top = std::min(top, g.dest_y0);
    bottom = std::max(bottom, g.dest_y1);
    (*glyphs)[i] = g;
  }

  ZudFont font;
  font.pending_error_ = std::move(pending_error);
  font.glyphs_ = std::move(glyphs);
  font.sheet_ = std::make_shared<const raster::ByteSamples>(std::move(samples));
  font.info_ = std::move(info);
  font.sheet_width_ = sheet_width;
  // Adjusted destination edges stay within about ±2^17, so this cannot overflow.
  font.height_ = bottom - top;
  font.baseline_ = -top;
  font.sheet_is_grey_ = sheet_is_grey;
  return font;
}

Result<ZudFont> ZudFont::from_zudfont_glyph_data(std::span<const std::uint8_t> metrics,
                                                 GlyphSheetSource source) {
  // The blank sheet has the real dimensions, so clipping and measuring work as they would with the
  // pixels present.
  if (auto* pending = std::get_if<PendingGlyphSheet>(&source)) {
    auto dims = CheckedDims::create(pending->width, pending->height, 1);
    if (!dims) return fail(std::move(dims.error()));
    auto blank = dims->alloc_buffer();
    if (!blank) return fail(std::move(blank.error()));
    return from_zudfont_parts(metrics, pending->sheet_is_grey, static_cast<std::int32_t>(dims->width),
                              static_cast<std::int32_t>(dims->height), std::move(*blank),
                              std::move(pending->error));
  }
  const Image& image = std::get<Image>(source);
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  // Tested before any pixels are requested. The loader compares this error's kind and exact
  // message to decide that a file is not the sheet, so the text must stay the same in both places.
  if (!mode_in(*mode, {Mode::One, Mode::L})) return fail(ZudError::type("invalid font image mode"));
  auto pixels = image.materialized_shared();
  if (!pixels) return fail(std::move(pixels.error()));
  auto grey = (*pixels)->to_luma8();
  if (!grey) return fail(std::move(grey.error()));
  const std::uint32_t width = grey->width(), height = grey->height();
  constexpr auto I32_MAX = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  // Sizes past i32 arrive negative, as the parser's width and height checks expect.
  const auto as_i32 = [&](std::uint32_t v) {
    return v > I32_MAX ? std::int32_t{-1} : static_cast<std::int32_t>(v);
  };
  return from_zudfont_parts(metrics, *mode == Mode::L, as_i32(width), as_i32(height),
                            std::move(*grey).into_raw());
}

// The limit applies to the whole input, including bytes after a NUL that measure would not reach.
Result<std::int32_t> ZudFont::getlength(std::span<const std::uint8_t> bytes) const {
  if (bytes.size() > MAX_TEXT_CHARACTERS) return fail(too_many_characters());
  return measure(*glyphs_, bytes);
}

// Encoding comes first, so a character outside Latin-1 is reported ahead of excessive length, and
// the limit counts characters instead of UTF-8 bytes.
Result<std::int32_t> ZudFont::getlength_str(std::string_view utf8) const {
  auto bytes = latin1_bytes(utf8);
  if (!bytes) return fail(std::move(bytes.error()));
  return getlength(*bytes);
}

Result<Image> ZudFont::getmask(const ZudFontTextInput& input) const {
  auto text = input.into_bytes();
  if (!text) return fail(std::move(text.error()));
  if (text->size() > MAX_TEXT_CHARACTERS) return fail(too_many_characters());
  auto measured = measure(*glyphs_, *text);
  if (!measured) return fail(std::move(measured.error()));
  const std::int32_t width = *measured;
  if (width < 0) return fail(ZudError::value("ZUDfont text width is negative"));
  if (height_ < 0) return fail(ZudError::value("ZUDfont height is negative"));
  const auto mask_image = [&](std::uint32_t w, raster::ByteSamples bytes) -> Result<Image> {
    auto buf = raster::Luma8Buffer::from_raw(w, static_cast<std::uint32_t>(height_), std::move(bytes));
    if (!buf) return fail(ZudError::internal("failed to construct ZUDfont mask"));
    if (sheet_is_grey_) return Image::from_dynamic(std::move(*buf));
    return Image::from_dynamic(std::move(*buf), Mode::One);
  };
  // Text without width returns an empty mask before the height and the pending error are looked
  // at, so it succeeds even on a font whose sheet could not be read.
  if (width == 0) return mask_image(0, {});
  if (height_ == 0) return fail(getmask_failed());
  if (pending_error_) return fail(*pending_error_);

  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height_);
  // The limit is enforced before the buffer is allocated.
  if (pixels > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(pixels)));
  auto mask = raster::zeroed_bytes(pixels);
  if (!mask) return fail(std::move(mask.error()));
  record_pipeline_allocation(pixels);

  const std::int64_t mask_w = width, mask_h = height_;
  const std::uint8_t* sheet = sheet_->data();
  std::uint8_t* out = mask->data();
  // `baseline_` is minus the smallest dest_y0, so the topmost box lands on row 0 as long as the
  // pen has not moved vertically.
  std::int32_t x = 0, y = baseline_;
  for (const std::uint8_t b : *text) {
    // Must stop at the same byte as measure, or the mask width would not fit the glyphs drawn.
    if (b == 0) break;
    const BitmapGlyph& g = (*glyphs_)[b];
    const std::int64_t w = std::int64_t{g.src_x1} - g.src_x0;
    const std::int64_t h = std::int64_t{g.src_y1} - g.src_y0;
    // Glyphs are copied without scaling, so both boxes must have equal sizes. The test covers
    // empty boxes too, and a failure discards the glyphs already drawn.
    if (w < 0 || h < 0 || std::int64_t{g.dest_x1} - g.dest_x0 != w ||
        std::int64_t{g.dest_y1} - g.dest_y0 != h)
      return fail(getmask_failed());
    if (w > 0 && h > 0) {
      // Only the part of the box inside the mask is copied. A positive w
      // means 0 ≤ src_x0 < src_x1 ≤ sheet width (the parser clipped it), and
      // likewise for rows, so every read is inside the sheet.
      const std::int64_t left = std::int64_t{x} + g.dest_x0, top = std::int64_t{y} + g.dest_y0;
      // Column range within the box that falls on the mask. With left = -2, w = 5 and mask_w = 10,
      // columns 2 to 4 of the box go to mask columns 0 to 2.
      const std::int64_t i0 = std::max<std::int64_t>(0, -left), i1 = std::min(w, mask_w - left);
      const std::int64_t j0 = std::max<std::int64_t>(0, -top), j1 = std::min(h, mask_h - top);
      for (std::int64_t j = j0; j < j1 && i0 < i1; ++j) {
        const std::uint8_t* src = sheet + (g.src_y0 + j) * std::int64_t{sheet_width_} + g.src_x0 + i0;
        // Samples replace what is there, zeros included, so a later glyph overwrites an earlier
        // one where boxes overlap.
        std::copy(src, src + (i1 - i0), out + (top + j) * mask_w + left + i0);
      }
    }
    if (__builtin_add_overflow(x, g.advance_x, &x))
      return fail(ZudError::dimension("ZUDfont pen x overflow"));
    // measure summed only advance_x, so this is the first check of the vertical sum.
    if (__builtin_add_overflow(y, g.advance_y, &y))
      return fail(ZudError::dimension("ZUDfont pen y overflow"));
  }
  // A mode "1" mask holds only 0 and 255, so each nonzero sample becomes 255.
  if (!sheet_is_grey_)
    for (std::uint8_t& v : *mask) v = v ? 255 : 0;
  return mask_image(static_cast<std::uint32_t>(width), std::move(*mask));
}

}  // namespace quarne::font
