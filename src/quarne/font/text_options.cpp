/*
 * Turns the option and input records of the text calls into what layout needs: engine load flags,
 * UTF-8 text and code points. Byte input is widened to UTF-8 first, so both kinds of input share
 * one decoder. The decoder takes any bytes and always moves forward, so loops over it end.
 */
#include "quarne/font/text_options.h"

#include <cmath>

namespace quarne::font {

namespace {

constexpr std::int32_t LOAD_MONOCHROME = 0x20000;
constexpr std::int32_t LOAD_COLOR = 0x100000;

}  // namespace

bool ImageFontTextOptions::is_plain() const {
  // An empty mode counts as none. embedded_color is not consulted, so multiline_textbbox tests it
  // separately.
  return (!mode || mode->empty()) && !wants_shaping() && stroke_width == 0.0f && !anchor;
}

bool ImageFontTextOptions::uses_color_mask() const {
  if (mode && *mode == "RGBA") return true;
  return embedded_color && stroke_width == 0.0f;
}

std::int32_t ImageFontTextOptions::mode_load_flags() const {
  const bool colour = stroke_width == 0.0f && embedded_color;
  if (mode && *mode == "1") return LOAD_MONOCHROME | (colour ? LOAD_COLOR : 0);
  // Colour holds here even with a stroke, unlike in the other modes.
  if (mode && *mode == "RGBA") return LOAD_COLOR;
  return colour ? LOAD_COLOR : 0;
}

std::string latin1_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // 0xE9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string ImageFontTextInput::into_text() const {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return latin1_to_utf8(std::get<std::vector<std::uint8_t>>(value));
}

Result<void> check_text_length(std::string_view text) {
  // Fewer bytes than this cannot hold too many characters.
  if (text.size() <= MAX_TEXT_CHARACTERS) return {};
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte, so no decoding is needed.
  for (char c : text) count += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
  if (count > MAX_TEXT_CHARACTERS) return fail(ZudError::value("too many characters in string"));
  return {};
}

std::uint32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(pos);
  std::size_t n = 0;
  std::uint32_t c = 0, min = 0;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // The last continuation byte sits at pos + n and must lie inside the text.
  if (pos + n >= text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    if ((byte(pos + k) & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(pos + k) & 0x3F);
  }
  // min refuses overlong forms: C0 80 decodes to 0, below 0x80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += n + 1;
  return c;
}

}  // namespace quarne::font
