// Loads the input as a scalable font and lays out, measures and renders a
// short text with the options the input's last byte picks: every failure
// must be an error value, and every mask must hold width x height pixels.
//
// The imaging core does not build with clang yet, so `make fuzz` instruments
// only the font sources and links the rest from the ordinary build.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "quarne/font/glyph_mask.h"
#include "quarne/font/text_layout.h"

using namespace quarne::font;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = bytes[size - 1];
  auto data = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + size);
  auto font = load_truetype_with_index(data, pick & 1, pick & 2 ? std::optional<std::string>("unic") : std::nullopt,
                                       std::nullopt, nullptr, 4.0f + (pick >> 4));
  if (!font) {
    FUZZ_CHECK(font.error().kind == quarne::ZudError::Kind::OsError);
    return 0;
  }
  ImageFontTextOptions o;
  if (pick & 4) o.stroke_width = 1.5f;
  if (pick & 8) o.mode = (pick & 16) ? "1" : "RGBA";
  if (pick & 32) o.anchor = "mm";
  o.embedded_color = pick & 64;
  for (const char* text : {"Ag Q\xc3\xa9", "", "AV\nWA"}) {
    (void)font->getbbox_with_options(text, o);
    (void)font->getlength_with_options(text, o);
    (void)font->multiline_textbbox(0, 0, text, 4, "center", o);
    auto m = font->getmask2_with_options(text, o);
    if (!m) continue;
    const std::size_t channels = m->colour ? 4 : 1;
    FUZZ_CHECK(m->width >= 0 && m->height >= 0);
    FUZZ_CHECK(m->bytes.empty() || m->bytes.size() == std::size_t(m->width) * std::size_t(m->height) * channels);
  }
  (void)imagingfont::get_variation_names(*font);
  (void)imagingfont::getvaraxes(*font);
  const float axes[] = {700.0f, -1e30f};
  (void)imagingfont::set_variation_by_axes(*font, axes);
  (void)imagingfont::setvarname(*font, 1);
  (void)imagingfont::getlength(*font, "AV");
  return 0;
}
