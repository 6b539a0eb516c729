// The scalable font: one face of a font file opened from bytes on the font
// engine at one size, with its charmap chosen and the caches text layout
// needs. Fonts are made only by load_truetype_with_index, belong to the
// thread that made them and take no locks.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gastrel/api/convert.h"
#include "gastrel/api/face.h"
#include "quarne/error.h"
#include "quarne/font/text_options.h"
#include "quarne/font/variation_metadata.h"

namespace quarne::font {

using FontBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Fonts up to this many bytes take part in the per-thread caches.
inline constexpr std::size_t CACHED_FONT_MAX_BYTES = 262'144;

// The nearest whole pixel of a 26.6 value, a half going up, modulo 2^32.
constexpr std::uint32_t metric_px(std::int64_t v) { return static_cast<std::uint32_t>((v + 32) >> 6); }
// The depth below the baseline of a 26.6 descender in whole pixels, modulo 2^32.
constexpr std::uint32_t descent_px(std::int64_t descender) { return 0u - metric_px(descender); }

// An engine error as an OsError: the number's text, followed by ": " and
// the reason when the error carries one.
ZudError gt_error_to_zud(const gastrel::api::GT_Error& error);

struct FontSizeMetrics {
  std::uint16_t x_ppem = 0, y_ppem = 0;
  std::int64_t x_scale = 0, y_scale = 0;  // 16.16
  std::int64_t ascender = 0, descender = 0, height = 0, max_advance = 0;  // 26.6
  bool operator==(const FontSizeMetrics&) const = default;
};

// What measuring lengths keeps per font: each map stops growing at 512 entries.
struct BasicLayoutCache {
  static constexpr std::size_t CAPACITY = 512;
  std::unordered_map<std::uint32_t, std::uint32_t> glyph_indices;
  std::unordered_map<std::uint64_t, std::int32_t> advances;  // glyph << 32 | load flags
  std::unordered_map<std::uint64_t, std::int32_t> kernings;  // left << 32 | right

  template <class Map, class K, class V>
  static void store(Map& m, K key, V value) {
    if (m.size() < CAPACITY) m.emplace(key, value);
  }
  // After the variation coordinates changed.
  void clear_variable_metrics() {
    advances.clear();
    kernings.clear();
  }
};

// A mask of one line: grey (one byte per pixel) or colour (R, G, B, A with
// straight alpha), and where its top-left corner lies relative to the text
// origin (x from the pen origin, y down from the ascender line).
struct TextMask {
  std::vector<std::uint8_t> bytes;
  std::int32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  bool colour = false;
};

class ScalableFont {
 public:
  ScalableFont(ScalableFont&&) = default;
  ScalableFont& operator=(ScalableFont&&) = default;

  gastrel::api::GT_EngineLibrary library;
  gastrel::api::GT_Face face;
  std::optional<std::uint64_t> selected_instance;
  std::optional<std::string> encoding;
  std::optional<std::string> layout_engine;
  std::optional<std::string> family;
  std::optional<std::string> style;
  FontBytes font_bytes;
  std::uint64_t index = 0;
  FontSizeMetrics size_metrics;
  BasicLayoutCache layout_cache;
  std::uint64_t source_index = 0;
  std::optional<VariationMetadata> variation_metadata;
  float size = 0.0f;

  // Ascender and descender in whole pixels, rounded.
  std::int32_t ascender_px() const;
  std::int32_t descender_px() const;

  // Measuring (text_layout.cpp).
  Result<std::array<float, 4>> getbbox_with_options(std::string_view text, const ImageFontTextOptions& o);
  Result<std::array<float, 4>> getbbox_bytes_with_options(std::span<const std::uint8_t> text,
                                                          const ImageFontTextOptions& o);
  Result<float> getlength_with_options(std::string_view text, const ImageFontTextOptions& o);
  Result<float> getlength_bytes_with_options(std::span<const std::uint8_t> text, const ImageFontTextOptions& o);
  Result<std::array<std::int32_t, 4>> multiline_textbbox(std::int32_t x, std::int32_t y, std::string_view text,
                                                         std::int32_t spacing, std::string_view align,
                                                         const ImageFontTextOptions& o);

  // Masks (glyph_mask.cpp).
  Result<TextMask> getmask_with_options(std::string_view text, const ImageFontTextOptions& o);
  Result<TextMask> getmask2_with_options(std::string_view text, const ImageFontTextOptions& o);
  Result<TextMask> getmask2_bytes_with_start(std::span<const std::uint8_t> text, double sx, double sy);

 private:
  friend Result<ScalableFont> load_truetype_with_index(FontBytes, std::uint64_t, std::optional<std::string>,
                                                       std::optional<std::string>, const ScalableFont*, float);
  ScalableFont() = default;
};

// ValueError "font size must be greater than 0, not <size>" unless size > 0.
Result<void> check_font_size(float size);

// Opens face `index` of the bytes at `size`, choosing the charmap named by
// `encoding`. A source font lends its parsed tables when it can; without
// one, small fonts share parsed tables through the thread's cache.
Result<ScalableFont> load_truetype_with_index(FontBytes font_bytes, std::uint64_t index,
                                              std::optional<std::string> encoding,
                                              std::optional<std::string> layout_engine, const ScalableFont* source,
                                              float size);

struct FontVariantOptions {
  std::optional<std::vector<std::uint8_t>> font_bytes;
  std::optional<float> size;
  std::optional<std::uint64_t> index;
  std::optional<std::string> encoding;
  std::optional<std::string> layout_engine;
};

// A copy of the face record's size metrics.
FontSizeMetrics metrics_of(const gastrel::api::GT_Face& face);

// A new font from this one, with the given options replacing its own.
Result<ScalableFont> font_variant_with_options(const ScalableFont& font, FontVariantOptions options);

// The thread's cached source face: its face index and the bytes it holds.
struct CachedSourceFace {
  std::uint64_t index = 0;
  FontBytes bytes;
};
std::optional<CachedSourceFace> cached_source_face();

// The bytes of the built-in scalable font (a TrueType file).
std::span<const std::uint8_t> default_font_bytes();

}  // namespace quarne::font
