// Bitmap fonts from hostile bytes: the input is split into a metrics file, a
// PBM glyph sheet and a text. Whatever parses is measured and masked; a mask
// must have the measured width and the font's height.
//
// The imaging core does not build with clang yet, so `make fuzz` instruments
// only the font sources and links the rest from the ordinary build.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "quarne/font/pbm_sheet.h"
#include "quarne/font/zudfont.h"

using namespace quarne;
using namespace quarne::font;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzReader r{bytes, size};
  const std::uint8_t mode = std::uint8_t(r.take(1));
  const std::size_t metrics_len = std::min<std::size_t>(r.take(2), r.n);
  const std::span<const std::uint8_t> metrics(r.p, metrics_len);
  r.p += metrics_len, r.n -= metrics_len;
  const std::size_t sheet_len = std::min<std::size_t>(r.take(2), r.n);
  const std::span<const std::uint8_t> sheet(r.p, sheet_len);
  r.p += sheet_len, r.n -= sheet_len;
  const Bytes text(r.p, r.p + r.n);

  // The built-in sheet or metrics stand in for one half now and then, so
  // that hostile metrics meet a real sheet and the other way round.
  Result<ZudFont> font = fail(ZudError::value("unset"));
  if (mode & 1) {
    auto source = read_pbm_glyph_sheet(sheet);
    if (!source) return 0;
    font = ZudFont::from_zudfont_glyph_data(mode & 2 ? default_zudfont_metrics_file() : metrics,
                                            std::move(*source));
  } else {
    auto base = ZudFont::load_default();
    FUZZ_CHECK(base.has_value());
    raster::ByteSamples samples(base->sheet().begin(), base->sheet().end());
    font = ZudFont::from_zudfont_parts(metrics, mode & 2, base->sheet_width(),
                                       std::int32_t(samples.size() / base->sheet_width()),
                                       std::move(samples));
  }
  if (!font) return 0;

  const auto input = mode & 4 ? ZudFontTextInput::bytes(text)
                              : ZudFontTextInput::text(std::string(text.begin(), text.end()));
  auto length = font->getlength(text);
  // Masks near the pixel limit only cost time here; the limit itself has tests.
  if (length && std::int64_t{*length} * font->height() > (std::int64_t{1} << 24)) return 0;
  auto mask = font->getmask(input);
  if (!mask) return 0;
  auto dims = mask->size();
  FUZZ_CHECK(dims.has_value());
  FUZZ_CHECK(dims->second == std::uint32_t(font->height()));
  if (mode & 4) FUZZ_CHECK(length.has_value() && dims->first == std::uint32_t(*length));
  auto px = mask->materialized_shared();
  FUZZ_CHECK(px.has_value());
  return 0;
}
