// Opening a face from memory: the format is recognised from the leading
// bytes and, for the text formats, from the text; the sfnt reader takes
// whatever no other format claims.
#include <algorithm>
#include <array>
#include <string_view>

#include "gastrel/font.h"
#include "gastrel/utf8.h"

namespace gastrel {

namespace {

constexpr std::array<std::string_view, 14> BDF_PROBE_WORDS = {
    "STARTFONT", "STARTCHAR", "FONT",   "SIZE",    "FONTBOUNDINGBOX", "CHARS",   "ENCODING",
    "SWIDTH",    "DWIDTH",    "BBX",    "BITMAP",  "ENDCHAR",         "ENDFONT", "COMMENT"};

bool starts_with(Bytes data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// The first word of the first non-blank line, when the whole input is UTF-8.
std::optional<std::string_view> first_text_word(Bytes data) {
  if (!is_valid_utf8(data)) return std::nullopt;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto lf = std::find(data.begin() + pos, data.end(), std::uint8_t{'\n'});
    const std::size_t end = static_cast<std::size_t>(lf - data.begin());
    // Skip leading white space; the word ends at the next white space.
    std::size_t i = pos;
    std::uint32_t cp = 0;
    std::size_t n = 0;
    while (i < end && (n = utf8_sequence(data, i, cp)) != 0 && is_unicode_space(cp)) i += n;
    if (i < end) {
      std::size_t j = i;
      while (j < end && (n = utf8_sequence(data, j, cp)) != 0 && !is_unicode_space(cp)) j += n;
      return std::string_view(reinterpret_cast<const char*>(data.data()) + i, j - i);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// Where the PostScript text starts: after a valid PFB segment header, else at 0.
std::size_t postscript_text_start(Bytes data) {
  if (data.size() <= 5 || data[0] != 0x80 || data[1] != 1) return 0;
  const std::uint64_t len = le32_at(data, 2);
  return len >= 2 && len + 6 <= data.size() ? 6 : 0;
}

FontError not_built(std::string_view format) {
  return FontError::unimplemented(std::string(format) + " faces");
}

FontError single_face_index_error(std::uint64_t face_index) {
  return FontError::invalid_truetype("face index " + std::to_string(face_index) + " out of range for 1 face(s)");
}

}  // namespace

FontResult<Font> Font::memory_face(Bytes data, std::uint64_t face_index, float initial_size) {
  if (starts_with(data, "\x01" "fcp")) return std::unexpected(not_built("PCF"));
  if (starts_with(data, "PFR0")) return std::unexpected(not_built("PFR"));
  if (data.size() >= 2 && (le16_at(data, 0) == 0x0200 || le16_at(data, 0) == 0x0300)) {
    return std::unexpected(not_built("Windows FNT"));
  }
  if (const auto word = first_text_word(data)) {
    if (*word == "STARTFONT") return std::unexpected(not_built("BDF"));
    if (std::find(BDF_PROBE_WORDS.begin(), BDF_PROBE_WORDS.end(), *word) != BDF_PROBE_WORDS.end()) {
      return std::unexpected(FontError(FontError::Kind::BdfMissingStartfont));
    }
  }
  if (starts_with(data, "%!PS-Adobe-3.0 Resource-CIDFont")) {
    if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
    return std::unexpected(not_built("CID Type 1"));
  }
  if (starts_with(data.subspan(postscript_text_start(data)), "%!")) {
    if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
    return std::unexpected(not_built("Type 1"));
  }
  if (data.size() > 16 && std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b < 0x20; })) {
    return std::unexpected(FontError(FontError::Kind::InvalidFileFormat, "BDF stream ended before a complete line"));
  }
  return truetype_face_with_load_mode_and_design_coords(data, face_index, 0, std::nullopt, false, initial_size);
}

}  // namespace gastrel
