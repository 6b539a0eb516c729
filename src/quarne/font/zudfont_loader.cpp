/*
 * Finds the glyph sheet beside a metrics file, builds the font, and remembers the last small load.
 * load_zudfont_from_path reads the metrics once and offers each readable candidate to try_sheet,
 * which answers with a skip, a font or a final error. try_sheet consults the cache first, then the
 * built-in font, and decodes only when neither matches. The cache is keyed by file contents, so
 * both files are read on every load and a hit saves only the parsing and decoding.
 */
#include "quarne/font/zudfont_loader.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "common/fork.h"
#include "common/no_destructor.h"
#include "quarne/font/pbm_sheet.h"
#include "quarne/image/file_io.h"
#include "quarne/image/open.h"

namespace quarne::font {

namespace {

using FileBytes = std::vector<std::uint8_t>;

// Owns full copies of both files as the key; the font shares its tables with the clones handed
// out.
struct CachedLoad {
  FileBytes metrics;
  FileBytes glyphs;
  ZudFont font;
};

// The process's one cached load. The mutex is never held across file reads
// or decoding.
struct LoadCache {
  common::ForkMutex mutex;
  std::optional<CachedLoad> entry;
};

// Made at load, before any thread can fork.
common::NoDestructor<LoadCache> the_load_cache;
LoadCache& load_cache() { return *the_load_cache; }

// Subtracting after the first test avoids a sum that could wrap: 100,000 bytes of metrics leave
// room for 31,072 bytes of glyphs.
bool small_load(std::span<const std::uint8_t> metrics, std::span<const std::uint8_t> glyphs) {
  return metrics.size() <= ZUDFONT_CACHE_MAX_FILE_BYTES &&
         glyphs.size() <= ZUDFONT_CACHE_MAX_FILE_BYTES - metrics.size();
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The clone is taken under the lock, since another thread may replace the entry as soon as it is
// released.
std::optional<ZudFont> cached_font(std::span<const std::uint8_t> metrics,
                                   std::span<const std::uint8_t> glyphs) {
  LoadCache& cache = load_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.entry || !same_bytes(cache.entry->metrics, metrics) ||
      !same_bytes(cache.entry->glyphs, glyphs))
    return std::nullopt;
  return cache.entry->font.clone();
}

bool is_default_font_files(std::span<const std::uint8_t> metrics, std::span<const std::uint8_t> glyphs) {
  return same_bytes(metrics, default_zudfont_metrics_file()) && same_bytes(glyphs, default_zudfont_png());
}

bool is_large_sheet(const GlyphSheetSource& sheet) {
  if (const auto* pending = std::get_if<PendingGlyphSheet>(&sheet))
    return std::uint64_t{pending->width} * pending->height >= ZUDFONT_CACHE_MAX_SHEET_PIXELS;
  auto size = std::get<Image>(sheet).size();
  // A size that cannot be read counts as large, which keeps the font out of the cache. A 256×256
  // sheet has 65,536 pixels and still qualifies.
  return !size || std::uint64_t{size->first} * size->second >= ZUDFONT_CACHE_MAX_SHEET_PIXELS;
}

// What became of one candidate sheet file.
struct Skip {};
using Attempt = std::variant<Skip, Result<ZudFont>>;

// Skip sends the caller on to the next extension, while a Result, even a failed one, ends the
// search.
Attempt try_sheet(const FileBytes& metrics, FileBytes glyphs) {
  const bool small = small_load(metrics, glyphs);
  if (small)
    if (auto hit = cached_font(metrics, glyphs)) return Result<ZudFont>(std::move(*hit));

  if (is_default_font_files(metrics, glyphs)) {
    // If the built-in font fails to load, control falls through and the files are decoded like any
    // others.
    if (auto font = ZudFont::load_default()) {
      remember_zudfont_load(metrics, glyphs, *font);
      return Result<ZudFont>(std::move(*font));
    }
  }

  // The cache needs the file after the decoder has taken its copy.
  std::optional<FileBytes> kept;
  if (small) kept = glyphs;
  // P1 and P4 are the plain and raw PBM signatures. Such a file is copied into the general
  // decoder, not moved, because the PBM reader below may still need its bytes.
  const bool maybe_pbm = glyphs.size() >= 2 && glyphs[0] == 'P' && (glyphs[1] == '1' || glyphs[1] == '4');
  std::optional<GlyphSheetSource> sheet;
  if (auto opened = image::open_bytes_with_formats(maybe_pbm ? glyphs : std::move(glyphs), std::nullopt)) {
    sheet.emplace(std::move(*opened));
  } else if (maybe_pbm) {
    auto pbm = read_pbm_glyph_sheet(glyphs);
    // A sheet past the pixel limit is reported; any other PBM fault just
    // means this file is not the sheet.
    if (!pbm && pbm.error().kind == ZudError::Kind::DimensionError) return fail(std::move(pbm.error()));
    if (!pbm) return Skip{};
    sheet.emplace(std::move(*pbm));
  } else {
    return Skip{};
  }

  // Must be computed before the sheet is moved into the font on the next line.
  const bool large = is_large_sheet(*sheet);
  auto font = ZudFont::from_zudfont_glyph_data(metrics, std::move(*sheet));
  if (!font) {
    // Matches the error that from_zudfont_glyph_data gives for a mode other than "1" or "L"; other
    // errors, such as bad metrics, are returned.
    if (font.error().kind == ZudError::Kind::TypeError && font.error().message == "invalid font image mode")
      return Skip{};
    return font;
  }
  if (kept && !large) remember_zudfont_load(metrics, *kept, *font);
  return font;
}

}  // namespace

// Only the final name is searched, so a dot in a directory is ignored: "a.b/font" stays whole, and
// "x.tar.zud" gives "x.tar".
std::string zudfont_sheet_base_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(name_start);
  const std::size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return std::string(path);
  return std::string(path.substr(0, name_start + dot));
}

Result<ZudFontLoad> load_zudfont_from_path(std::string_view metrics_path) {
  auto metrics = image::read_whole_file(metrics_path);
  if (!metrics) return fail(std::move(metrics.error()));
  const std::string base = zudfont_sheet_base_path(metrics_path);
  for (const std::string_view ext : {".png", ".gif", ".pbm"}) {
    std::string candidate = base + std::string(ext);
    auto glyphs = image::read_whole_file(candidate);
    // The read error is dropped; if no candidate works, the caller sees only the closing "cannot
    // find" error.
    if (!glyphs) continue;
    Attempt attempt = try_sheet(*metrics, std::move(*glyphs));
    if (std::holds_alternative<Skip>(attempt)) continue;
    auto& font = std::get<Result<ZudFont>>(attempt);
    if (!font) return fail(std::move(font.error()));
    return ZudFontLoad{std::move(*font), std::move(candidate)};
  }
  return fail(ZudError::os("cannot find glyph data file " + base + ".{gif|pbm|png}"));
}

void remember_zudfont_load(std::span<const std::uint8_t> metrics, std::span<const std::uint8_t> glyphs,
                           const ZudFont& font) {
  LoadCache& cache = load_cache();
  std::lock_guard lock(cache.mutex);
  // Checked here as well because the built-in font path calls without testing the size.
  if (!small_load(metrics, glyphs)) return;
  try {
    cache.entry.emplace(CachedLoad{FileBytes(metrics.begin(), metrics.end()),
                                   FileBytes(glyphs.begin(), glyphs.end()), font.clone()});
  } catch (const std::bad_alloc&) {
    // Remembering is an optimisation: without memory the cache stays empty.
    cache.entry.reset();
  }
}

}  // namespace quarne::font
