// Bitmap fonts in the "ZUDfont" format: a metrics file of 256 glyph records
// and one glyph sheet ("1" or "L" samples). Text is Latin-1; a glyph is a
// rectangle copied out of the sheet at the pen, then the pen advances.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/raster/buffer.h"

namespace quarne::font {

// One record of the metrics table, after the parser's clipping to the sheet.
// Destination boxes are relative to the pen (y down from the baseline);
// source boxes are sheet rectangles, x0/y0 inclusive, x1/y1 exclusive.
struct BitmapGlyph {
  std::int32_t advance_x = 0;
  std::int32_t advance_y = 0;
  std::int32_t dest_x0 = 0;
  std::int32_t dest_y0 = 0;
  std::int32_t dest_x1 = 0;
  std::int32_t dest_y1 = 0;
  std::int32_t src_x0 = 0;
  std::int32_t src_y0 = 0;
  std::int32_t src_x1 = 0;
  std::int32_t src_y1 = 0;

  bool operator==(const BitmapGlyph&) const = default;
};

// A sheet whose size is known but whose pixels could not be read: the font
// is built on a blank sheet and `error` is reported when a mask is made.
struct PendingGlyphSheet {
  ZudError error;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool sheet_is_grey = false;
};

// A decoded sheet image (mode "1" or "L"), or a pending failure.
using GlyphSheetSource = std::variant<Image, PendingGlyphSheet>;

// The text argument of the bitmap-font calls: text (UTF-8) or bytes.
struct ZudFontTextInput {
  std::variant<std::string, Bytes> value;

  static ZudFontTextInput text(std::string utf8) { return {std::move(utf8)}; }
  static ZudFontTextInput bytes(Bytes b) { return {std::move(b)}; }

  // Bytes pass through; text becomes its Latin-1 bytes or fails with the
  // UnicodeEncodeError of the first character above U+00FF.
  Result<Bytes> into_bytes() const;
};

// The UnicodeEncodeError for `code_point` at character `position` of `text`.
ZudError latin1_encode_error(std::string_view text, std::size_t position, char32_t code_point);

// Text and byte inputs longer than this are refused.
inline constexpr std::size_t MAX_TEXT_CHARACTERS = 1'000'000;

class ZudFont {
 public:
  using Glyphs = std::array<BitmapGlyph, 256>;
  using InfoLines = std::vector<Bytes>;

  // Parses the metrics file and takes the sheet's grey samples, which must
  // number width × height.
  static Result<ZudFont> from_zudfont_parts(std::span<const std::uint8_t> metrics,
                                            bool sheet_is_grey, std::int32_t sheet_width,
                                            std::int32_t sheet_height, raster::ByteSamples samples,
                                            std::optional<ZudError> pending_error = std::nullopt);
  // Prepares the sheet from an image or a pending failure, then parses.
  static Result<ZudFont> from_zudfont_glyph_data(std::span<const std::uint8_t> metrics,
                                                 GlyphSheetSource source);
  // A copy of the built-in font, built once per process.
  static Result<ZudFont> load_default();

  // Copies share the glyph table, the sheet and the info lines.
  ZudFont clone() const { return *this; }

  // The advance sum of the bytes up to the first NUL.
  Result<std::int32_t> getlength(std::span<const std::uint8_t> bytes) const;
  Result<std::int32_t> getlength_str(std::string_view utf8) const;
  // The text's glyphs on a width × height mask: "L" for a grey sheet, else "1".
  Result<Image> getmask(const ZudFontTextInput& text) const;

  const std::optional<ZudError>& pending_error() const { return pending_error_; }
  const Glyphs& glyphs() const { return *glyphs_; }
  std::span<const std::uint8_t> sheet() const { return *sheet_; }
  const InfoLines& info() const { return *info_; }
  std::int32_t sheet_width() const { return sheet_width_; }
  std::int32_t height() const { return height_; }
  std::int32_t baseline() const { return baseline_; }
  bool sheet_is_grey() const { return sheet_is_grey_; }

 private:
  ZudFont() = default;

  std::optional<ZudError> pending_error_;
  std::shared_ptr<const Glyphs> glyphs_;
  std::shared_ptr<const raster::ByteSamples> sheet_;
  std::shared_ptr<const InfoLines> info_;
  std::int32_t sheet_width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t baseline_ = 0;
  bool sheet_is_grey_ = false;
};

// The built-in font's files, byte for byte as the tree holds them.
std::span<const std::uint8_t> default_zudfont_metrics_file();
std::span<const std::uint8_t> default_zudfont_png();

}  // namespace quarne::font
