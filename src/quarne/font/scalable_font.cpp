// Loading scalable fonts, font variants, the per-thread source-face cache
// and the engine's error texts.
#include "quarne/font/scalable_font.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "gastrel/api/convert.h"

namespace quarne::font {

namespace api = gastrel::api;

namespace {

// A face opened straight from bytes and never sized, kept to clone from.
struct SourceFaceEntry {
  // This face must stay unsized because fonts of different sizes are cloned from it.
  api::GT_Face face;
  std::uint64_t index = 0;
};
// Each thread has one entry, and storing a new one replaces the old. Being thread-local, it needs
// no lock.
thread_local std::optional<SourceFaceEntry> CACHED_SOURCE_FACE;

std::string size_text(float size) {
  if (std::isnan(size)) return "NaN";
  if (std::isinf(size)) return size < 0 ? "-inf" : "inf";
  // Shortest fixed notation of a float takes at most about 50 characters, even for the tiniest
  // negative values, so the conversion fits and its error code need not be read.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, size, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

// The values are copied, so they must be taken again whenever the face is resized.
FontSizeMetrics metrics_of(const api::GT_Face& face) {
  const auto& m = face.size_metrics;
  return {m.x_ppem, m.y_ppem, m.x_scale, m.y_scale, m.ascender, m.descender, m.height, m.max_advance};
}

namespace {

// Adding half a pixel (32/64) before the arithmetic shift rounds halves upward: 96, or 1.5 pixels,
// gives 2, while -96 gives -1.
std::int32_t round_px(std::int64_t v) { return static_cast<std::int32_t>((v + 32) >> 6); }

// The face of a load without a source font: a clone of the thread's cached
// face when it fits, else a fresh open that becomes the cached face.
Result<api::GT_Face> open_cached(const api::GT_EngineLibrary& library, const FontBytes& bytes, std::uint64_t index,
                                 float size) {
  const auto face_index = static_cast<std::uint32_t>(index);
  const bool small = bytes->size() <= CACHED_FONT_MAX_BYTES;
  // Only the index and the size limit are compared here. The new bytes go to the clone call, and
  // when that returns nothing, control falls through to a fresh open.
  if (small && CACHED_SOURCE_FACE && CACHED_SOURCE_FACE->index == index) {
    if (auto clone = api::GT_New_Memory_Face_From_Source(library, CACHED_SOURCE_FACE->face, *bytes, face_index))
      return std::move(*clone);
  }
  auto opened = api::GT_New_Memory_Face_Owned(library, bytes, face_index, size);
  if (!opened) return fail(gt_error_to_zud(opened.error()));
  // Fonts above the limit are handed straight to the caller and leave the cached entry as it was.
  if (!small) return std::move(*opened);
  // The clone has to be made before the opened face is moved into the cache. The caller gets the
  // clone because it goes on to set a charmap and size, which must not touch the cached face. If
  // cloning fails, the opened face itself is returned and nothing is cached.
  auto clone = api::GT_New_Memory_Face_From_Source(library, *opened, *bytes, face_index);
  if (!clone) return std::move(*opened);
  CACHED_SOURCE_FACE = SourceFaceEntry{std::move(*opened), index};
  return std::move(*clone);
}

}  // namespace

ZudError gt_error_to_zud(const api::GT_Error& error) {
  const std::string_view text = api::engine_error_text(error.number);
  std::string message = text.empty() ? "unknown font engine error" : std::string(text);
  if (!error.reason.empty()) message += ": " + error.reason;
  return ZudError::os(std::move(message));
}

Result<void> check_font_size(float size) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, is
  // refused along with zero and negative sizes.
  if (!(size > 0.0f)) return fail(ZudError::value("font size must be greater than 0, not " + size_text(size)));
  return {};
}

std::int32_t ScalableFont::ascender_px() const { return round_px(size_metrics.ascender); }
std::int32_t ScalableFont::descender_px() const { return round_px(size_metrics.descender); }

Result<ScalableFont> load_truetype_with_index(FontBytes font_bytes, std::uint64_t index,
                                              std::optional<std::string> encoding,
                                              std::optional<std::string> layout_engine, const ScalableFont* source,
                                              float size) {
  if (auto ok = check_font_size(size); !ok) return fail(std::move(ok.error()));
  ScalableFont font;
  font.library = api::GT_EngineLibrary::standard();
  // Indexes with the top bit set, which would be negative as signed 64-bit values, are refused
  // before the narrowing to 32 bits below.
  if (index >= (std::uint64_t{1} << 63)) return fail(gt_error_to_zud(api::INVALID_ARGUMENT));
  if (!font_bytes || font_bytes->empty()) return fail(gt_error_to_zud(1));

  const auto face_index = static_cast<std::uint32_t>(index);
  std::optional<api::GT_Face> face;
  if (source) {
    // A source font is tried first, and an empty result falls back to a full open. Neither path
    // reads or fills the thread's cache.
    face = api::GT_New_Memory_Face_From_Source(font.library, source->face, *font_bytes, face_index);
    if (!face) {
      auto opened = api::GT_New_Memory_Face_Owned(font.library, font_bytes, face_index, size);
      if (!opened) return fail(gt_error_to_zud(opened.error()));
      face = std::move(*opened);
    }
  } else {
    auto opened = open_cached(font.library, font_bytes, index, size);
    if (!opened) return fail(opened.error());
    face = std::move(*opened);
  }

  if (const std::int32_t e = api::GT_Choose_Charmap(*face, encoding)) return fail(gt_error_to_zud(e));
  // The size must be applied before metrics_of runs below, since that copies whatever size metrics
  // the face holds at that moment.
  if (const std::int32_t e = api::GT_Apply_Char_Size(*face, size)) return fail(gt_error_to_zud(e));

  font.face = std::move(*face);
  font.encoding = std::move(encoding);
  font.layout_engine = std::move(layout_engine);
  font.family = font.face.family_name;
  font.style = font.face.style_name;
  // From here the parameter is empty, so later steps reach the bytes through font.font_bytes.
  font.font_bytes = std::move(font_bytes);
  font.index = index;
  font.source_index = index;
  font.size_metrics = metrics_of(font.face);
  font.variation_metadata = imagingfont::cached_variation_metadata(*font.font_bytes, index);
  font.size = size;
  // Variable fonts read their axes and instances at once; a failure here
  // is left for the first call that needs them.
  if ((font.face.face_flags & 0x100) && std::string_view(api::GT_Face_Format_Name(font.face)) != "Type 1")
    (void)imagingfont::ensure_variation_metadata(font);
  return font;
}

Result<ScalableFont> font_variant_with_options(const ScalableFont& font, FontVariantOptions options) {
  // Replacement bytes are moved into a new shared buffer; otherwise the variant shares ownership
  // of this font's bytes without copying them.
  FontBytes bytes = options.font_bytes
                        ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*options.font_bytes))
                        : font.font_bytes;
  // An absent option means "keep", so a variant cannot go back to having no encoding or layout
  // engine once its source has one. The source's layout cache and selected instance are not handed
  // on. The new size passes through the same check as in a first load.
  return load_truetype_with_index(std::move(bytes), options.index.value_or(font.index),
                                  options.encoding ? std::move(options.encoding) : font.encoding,
                                  options.layout_engine ? std::move(options.layout_engine) : font.layout_engine,
                                  &font, options.size.value_or(font.size));
}

std::optional<CachedSourceFace> cached_source_face() {
  if (!CACHED_SOURCE_FACE) return std::nullopt;
  // The returned pointer shares ownership, so the bytes stay valid for the caller even after the
  // cached entry is replaced.
  return CachedSourceFace{CACHED_SOURCE_FACE->index, CACHED_SOURCE_FACE->face.font_bytes};
}

}  // namespace quarne::font
