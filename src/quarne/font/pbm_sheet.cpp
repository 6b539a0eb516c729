/*
 * Reads a PBM file held in memory into a one-channel glyph sheet image, or a pending failure in
 * its place. One cursor walks the bytes in file order, through the magic, width, height and
 * raster, and the binary raster can be taken only while the cursor still rests where the height
 * token ended. Text and binary rasters both fill the same packed rows, one bit per pixel with a
 * set bit for white, which are unpacked to a byte per pixel at the end. Failures travel back
 * through Result.
 */
#include "quarne/font/pbm_sheet.h"

#include <charconv>
#include <string>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/image/mode1_rows.h"

namespace quarne::font {

namespace {

bool is_pbm_space(std::uint8_t b) {
  return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}

ZudError truncated() { return ZudError::make(ZudError::Kind::IOError, "image file is truncated (0 bytes not processed)"); }

// Invalid UTF-8 sequences become U+FFFD, as a lossy decode shows them.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    // A length of 0 marks a byte that cannot start a sequence: a stray continuation byte (0x80 to
    // 0xBF) or 0xF8 and above.
    std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3
                    : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    // The shift keeps only the payload bits of the lead byte, 0x1F, 0x0F or 0x07 for lengths 2, 3
    // and 4. E2 82 AC starts as 0x2, grows to 0x82 and ends as 0x20AC.
    char32_t cp = len == 1 ? b0 : len > 1 ? (b0 & (0x7F >> len)) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = cp << 6 | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    constexpr char32_t MIN_OF_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= MIN_OF_LEN[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Stepping a single byte gives each undecodable byte its own replacement, so a string ending
      // in the cut sequence E2 82 yields two.
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string_view> PbmTokens::next() {
  for (;;) {
    while (pos < bytes.size() && is_pbm_space(bytes[pos])) ++pos;
    if (pos < bytes.size() && bytes[pos] == '#') {
      while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      // The comment skip stops on the line feed, so another pass is needed to skip it, any further
      // blanks and any comment that follows.
      continue;
    }
    break;
  }
  if (pos >= bytes.size()) return std::nullopt;
  const std::size_t start = pos;
  while (pos < bytes.size() && !is_pbm_space(bytes[pos]) && bytes[pos] != '#') ++pos;
  // The view points into the caller's bytes and lives no longer than they do. The cursor stays on
  // the delimiter, which binary_raster relies on to find its separator.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()) + start, pos - start);
}

Result<std::span<const std::uint8_t>> PbmTokens::binary_raster(bool& crlf) {
  crlf = false;
  if (pos >= bytes.size()) return fail(truncated());
  if (!is_pbm_space(bytes[pos])) return fail(ZudError::value("invalid PBM raster separator"));
  if (bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] == '\n') {
    crlf = true;
    ++pos;
  }
  ++pos;
  auto rest = bytes.subspan(pos);
  pos = bytes.size();
  return rest;
}

Result<std::uint32_t> parse_pbm_dimension(PbmTokens& tokens, std::string_view what) {
  const auto token = tokens.next();
  if (!token) return fail(ZudError::value(common::format("missing PBM {}", what)));
  std::string_view digits = *token;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t v = 0;
  // For an unsigned target from_chars takes no sign, so "-5" fails, and "++5" fails the
  // first-digit test after one plus is removed. 4294967296 sets ec, and "12a" stops short of the
  // end.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Only plain ASCII digits pass, so a token that is not UTF-8 fails here too.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec != std::errc() ||
      end != digits.data() + digits.size() || v == 0)
    return fail(ZudError::value(common::format("invalid PBM {}", what)));
  return v;
}

Result<GlyphSheetSource> read_pbm_glyph_sheet(std::span<const std::uint8_t> bytes) {
  PbmTokens tokens{bytes};
  const auto magic = tokens.next();
  if (!magic) return fail(ZudError::value("invalid PBM header"));
  auto width = parse_pbm_dimension(tokens, "width");
  if (!width) return fail(std::move(width.error()));
  auto height = parse_pbm_dimension(tokens, "height");
  if (!height) return fail(std::move(height.error()));
  auto dims = CheckedDims::create(*width, *height, 1);
  if (!dims) return fail(std::move(dims.error()));
  // Rows are padded to whole bytes: a width of 10 gives 17 / 8 = 2. Widening to size_t first keeps
  // the + 7 from wrapping at widths near 2^32.
  const std::size_t row_bytes = (std::size_t{*width} + 7) / 8;
  auto bits = raster::zeroed_bytes(row_bytes * *height);
  if (!bits) return fail(std::move(bits.error()));

  if (*magic == "P4") {
    bool crlf = false;
    auto raster = tokens.binary_raster(crlf);
    if (!raster) return fail(std::move(raster.error()));
    // Only a short raster is refused; bytes beyond the rows needed are ignored.
    if (raster->size() < bits->size()) {
      if (!crlf) return fail(truncated());
      return GlyphSheetSource{PendingGlyphSheet{
          ZudError::make(ZudError::Kind::SystemError,
                         "<method 'getmask' of 'ImagingFont' objects> returned a result with an "
                         "exception set"),
          *width, *height, false}};
    }
    // PBM's 1 is black; a set bit here is white.
    for (std::size_t i = 0; i < bits->size(); ++i) (*bits)[i] = static_cast<std::uint8_t>(~(*raster)[i]);
  } else if (*magic == "P1") {
    // The bits start zeroed, which is black, so only a "0" token has to set one. Pixel x = 10
    // lands in byte 1 of its row with mask 0x80 >> 2 = 0x20.
    for (std::uint32_t y = 0; y < *height; ++y)
      for (std::uint32_t x = 0; x < *width; ++x) {
        const auto token = tokens.next();
        if (!token) return fail(ZudError::value("not enough image data"));
        if (*token == "0") {
          (*bits)[y * row_bytes + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        } else if (*token != "1") {
          return fail(ZudError::value(
              common::format("b'Invalid token for this mode: {}'", lossy_utf8(*token))));
        }
      }
  } else {
    // The magic is judged only here, after both dimensions, so a bad width in a file of unknown
    // format is reported as a bad width.
    return fail(ZudError::value("unsupported PBM format"));
  }

  auto samples = dims->alloc_buffer();
  if (!samples) return fail(std::move(samples.error()));
  image::unpack_mode1_rows(*bits, *width, *samples);
  auto sheet = raster::Luma8Buffer::from_raw(*width, *height, std::move(*samples));
  if (!sheet) return fail(ZudError::internal("failed to construct PBM sheet"));
  return GlyphSheetSource{Image::from_dynamic(std::move(*sheet), Mode::One)};
}

}  // namespace quarne::font
