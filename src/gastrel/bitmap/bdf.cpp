/*
 * Reads a BDF bitmap font from text and summarises the face. The text is walked twice: validate
 * follows the structure and returns the first error it meets, then collect gathers names, sizes,
 * properties and the character map without reporting errors, so it must run second. Both walk the
 * text through Lines, which yields trimmed views into the caller's buffer. Validation steps over
 * bitmap rows and stops at ENDFONT, whereas collection looks at every line.
 */
#include "gastrel/bitmap/bdf.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <unordered_map>

#include "gastrel/utf8.h"

namespace gastrel {

namespace {

using Kind = FontError::Kind;

constexpr std::array<std::string_view, 14> PROBE_KEYWORDS = {
    "BBX",     "FONT",    "SIZE",    "CHARS",    "SWIDTH",    "DWIDTH",    "BITMAP",
    "COMMENT", "ENDCHAR", "ENDFONT", "ENCODING", "STARTFONT", "STARTCHAR", "FONTBOUNDINGBOX"};

// This list and the next decide the type a property is stored with: names here become unsigned,
// names in the next signed, and others text.
constexpr std::array<std::string_view, 7> CARDINAL_PROPERTIES = {
    "DEFAULT_CHAR", "DESTINATION", "RELATIVE_SETWIDTH", "RELATIVE_WEIGHT", "RESOLUTION_X", "RESOLUTION_Y", "WEIGHT"};

// PIXEL_SIZE has to stay in this list, because collect reads it back as a signed integer. The
// array length must be kept in step as well: one too large would pad the list with empty names.
constexpr std::array<std::string_view, 58> INTEGER_PROPERTIES = {
    "AVERAGE_WIDTH",           "AVG_CAPITAL_WIDTH",      "AVG_LOWERCASE_WIDTH",   "CAP_HEIGHT",
    "END_SPACE",               "FIGURE_WIDTH",           "FONT_ASCENT",           "FONT_DESCENT",
    "ITALIC_ANGLE",            "MAX_SPACE",              "MIN_SPACE",             "NORM_SPACE",
    "PIXEL_SIZE",              "POINT_SIZE",             "QUAD_WIDTH",            "RAW_ASCENT",
    "RAW_AVERAGE_WIDTH",       "RAW_AVG_CAPITAL_WIDTH",  "RAW_AVG_LOWERCASE_WIDTH", "RAW_CAP_HEIGHT",
    "RAW_DESCENT",             "RAW_END_SPACE",          "RAW_FIGURE_WIDTH",      "RAW_MAX_SPACE",
    "RAW_MIN_SPACE",           "RAW_NORM_SPACE",         "RAW_PIXELSIZE",         "RAW_PIXEL_SIZE",
    "RAW_POINTSIZE",           "RAW_POINT_SIZE",         "RAW_QUAD_WIDTH",        "RAW_SMALL_CAP_SIZE",
    "RAW_STRIKEOUT_ASCENT",    "RAW_STRIKEOUT_DESCENT",  "RAW_SUBSCRIPT_SIZE",    "RAW_SUBSCRIPT_X",
    "RAW_SUBSCRIPT_Y",         "RAW_SUPERSCRIPT_SIZE",   "RAW_SUPERSCRIPT_X",     "RAW_SUPERSCRIPT_Y",
    "RAW_UNDERLINE_POSITION",  "RAW_UNDERLINE_THICKNESS", "RAW_X_HEIGHT",         "RESOLUTION",
    "SMALL_CAP_SIZE",          "STRIKEOUT_ASCENT",       "STRIKEOUT_DESCENT",     "SUBSCRIPT_SIZE",
    "SUBSCRIPT_X",             "SUBSCRIPT_Y",            "SUPERSCRIPT_SIZE",      "SUPERSCRIPT_X",
    "SUPERSCRIPT_Y",           "UNDERLINE_POSITION",     "UNDERLINE_THICKNESS",   "X_HEIGHT",
    "_MULE_BASELINE_OFFSET",   "_MULE_RELATIVE_COMPOSE"};

// Longest bitmap row in bits and largest bitmap in bytes.
constexpr std::uint64_t MAX_ROW_BITS = 0x7FFF8;
// The row limit above is 65535 * 8 = 524280 bits, so one row of that length fills this limit by
// itself.
constexpr std::uint64_t MAX_BITMAP_BYTES = 65535;

// A view of the same memory, valid only as long as the text.
Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

constexpr bool is_ascii_space(std::uint8_t b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// The length of the character at pos (1 for a stray byte).
inline std::size_t char_at(std::string_view s, std::size_t pos) {
  if (static_cast<std::uint8_t>(s[pos]) < 0x80) return 1;
  std::uint32_t cp = 0;
  // At least 1, so that the loop in first_word moves forward even on a malformed byte.
  return std::max<std::size_t>(utf8_sequence(bytes_of(s), pos, cp), 1);
}

// The text is UTF-8, so the last character starts at the last byte that is
// not a continuation byte.
std::string_view trim(std::string_view s) {
  s = trim_leading_space(s);
  std::size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<std::uint8_t>(s[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_space(b)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    // The tail goes only if it is one white-space character spanning exactly these bytes. A stray
    // continuation byte after such a character makes the lengths differ and ends the trim.
    if (space_at(s, start) != end - start) break;
    end = start;
  }
  return s.substr(0, end);
}

// Splits off the first word; the rest starts at the white space after it.
std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
  // Leading white space is skipped, but the white space after the word stays in the rest, since
  // collect needs it to tell the separator from the value. Blank input gives two empty views.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  const std::size_t begin = i;
  while (i < s.size() && space_at(s, i) == 0) i += char_at(s, i);
  return {s.substr(begin, i - begin), s.substr(i)};
}

// The words of a line in order.
class Words {
 public:
  explicit Words(std::string_view s) : rest_(s) {}
  std::optional<std::string_view> next() {
    auto [word, rest] = first_word(rest_);
    // Once the words run out the rest is empty, so further calls keep returning none and callers
    // may ask for more words than the line has.
    rest_ = rest;
    if (word.empty()) return std::nullopt;
    return word;
  }

 private:
  std::string_view rest_;
};

// Lines split at line feeds, a carriage return before the feed dropped, then trimmed.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next() {
    // Text that ends in a line feed yields no extra empty line after it, so "a\n" is one line.
    // Empty text still yields one empty line, because ended_ is not yet set.
    if (pos_ > text_.size() || (pos_ == text_.size() && ended_)) return std::nullopt;
    const std::size_t lf = text_.find('\n', pos_);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = text_.substr(pos_);
      // One past the size marks that the last, unterminated line has been handed out.
      pos_ = text_.size() + 1;
    } else {
      line = text_.substr(pos_, lf - pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos_ = lf + 1;
      ended_ = pos_ == text_.size();
    }
    return trim(line);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A whole word as a decimal of type T with an optional sign.
template <class T>
std::optional<T> parse_signed(std::string_view word) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed here, and "+-5" has to
  // be refused by hand.
  const bool plus = !word.empty() && word.front() == '+';
  if (plus) word.remove_prefix(1);
  if (word.empty() || (plus && word.front() == '-')) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // Trailing characters and overflow both refuse the word: "12pt" gives none, and so does "40000"
  // as a 16-bit value.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

// Leading ASCII digits, saturating at `max` once the value reaches `limit`
// with another digit to come.
std::uint64_t leading_digits(std::string_view s, std::uint64_t limit, std::uint64_t max) {
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // The limit must be low enough that one more digit cannot overflow. With 6552 and 65535,
    // "65519" is read exactly, while "65521" already becomes 65535. Text without leading digits
    // gives 0.
    if (v >= limit) return max;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Only a minus sign is understood, so "+5" reads as 0. The low 32 bits of the result are kept:
// "-1" gives -1 and "4294967297" gives 1.
std::int32_t integer_value(std::string_view value) {
  value = trim(value);
  const bool negative = !value.empty() && value.front() == '-';
  if (negative) value.remove_prefix(1);
  const std::uint64_t magnitude = leading_digits(value, 922337203685477579ull, 0x7FFFFFFFFFFFFFFFull);
  const std::uint64_t v = negative ? 0 - magnitude : magnitude;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// No sign is accepted, so "-1" reads as 0; larger values keep their low 32 bits.
std::uint32_t cardinal_value(std::string_view value) {
  return static_cast<std::uint32_t>(leading_digits(trim(value), 1844674407370955160ull, ~0ull));
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

FontError bdf_error(Kind kind) { return FontError(kind); }

// Pass 1: the structure, with every error the file can have.
FontResult<void> validate(std::string_view text) {
  bool font = false, size = false, bbox = false, chars = false;
  bool in_glyph = false, encoding = false, has_bbx = false, zero_size = false;
  std::uint64_t bpp = 1, w = 0, h = 0, skip = 0;
  // Resets what belongs to one glyph. It runs at both STARTCHAR and ENDCHAR, so no size or
  // encoding carries over to the next glyph.
  const auto leave_glyph = [&] { encoding = has_bbx = zero_size = false, w = h = 0; };
  Lines lines(text);
  while (auto line = lines.next()) {
    // Tested before the row counter, so blank lines between bitmap rows do not count as rows.
    if (line->empty()) continue;
    // Rows are passed over unread. If a glyph has fewer rows than its height, ENDCHAR is taken for
    // a row, the glyph stays open, and the next STARTCHAR or ENDFONT reports the error.
    if (skip > 0) {
      --skip;
      continue;
    }
    const std::string_view key = first_word(*line).first;
    if (key == "BBX") {
      if (!in_glyph || !encoding) return std::unexpected(bdf_error(Kind::BdfMissingEncoding));
      const auto [bw, bh] = parse_bdf_bbx(*line);
      w = bw, h = bh;
      // Rows are rounded up to whole bytes. At one bit per pixel a width of 10 takes (10 + 7) / 8
      // = 2 bytes, so a height of 32767 passes with 65534 bytes and 32768 fails.
      if (w != 0 && h != 0 && (bpp * w > MAX_ROW_BITS || (bpp * w + 7) / 8 * h > MAX_BITMAP_BYTES)) {
        return std::unexpected(bdf_error(Kind::BdfBitmapTooLarge));
      }
      has_bbx = true;
    } else if (key == "FONT") {
      font = true;
    } else if (key == "SIZE") {
      size = true;
      Words words(*line);
      // Steps over the keyword, the size and the two resolutions; the fifth word, if present, is
      // the depth.
      for (int i = 0; i < 4; ++i) words.next();
      const auto depth = words.next();
      bpp = 1;
      if (depth && depth->front() >= '0' && depth->front() <= '9') {
        const std::uint64_t v = leading_digits(*depth, 1844674407370955160ull, ~0ull);
        // Depths round up to 1, 2, 4 or 8: 3 becomes 4 and 5 becomes 8. A depth of 0, or one that
        // is missing or not a number, counts as 1. This must be known before the first BBX, which
        // uses it for the size check.
        bpp = v > 4 ? 8 : v >= 3 ? 4 : v == 2 ? 2 : 1;
      }
    } else if (key == "CHARS") {
      // CHARS closes the header, so the three required header lines must come before it; the first
      // one absent, in this order, is reported.
      if (!font) return std::unexpected(bdf_error(Kind::BdfMissingFont));
      if (!size) return std::unexpected(bdf_error(Kind::BdfMissingSize));
      if (!bbox) return std::unexpected(bdf_error(Kind::BdfMissingFontBoundingBox));
      chars = true;
    } else if (key == "BITMAP") {
      // The missing box is reported only when the encoding is there; otherwise the missing
      // encoding takes precedence.
      if (in_glyph && encoding && !has_bbx) return std::unexpected(bdf_error(Kind::BdfMissingBbx));
      if (!in_glyph || !encoding) return std::unexpected(bdf_error(Kind::BdfMissingEncoding));
      if (w == 0 || h == 0) {
        // No rows are expected, so none are skipped; the flag makes the next unrecognised line an
        // error.
        zero_size = true;
      } else {
        zero_size = false;
        skip = h;
      }
    } else if (key == "SWIDTH" || key == "DWIDTH" || key == "COMMENT") {
      // Neither starts nor ends a bitmap.
    } else if (key == "ENDCHAR") {
      in_glyph = false;
      leave_glyph();
    } else if (key == "ENDFONT") {
      // Nothing after ENDFONT is checked. The line itself may be absent, as long as CHARS was seen
      // and no glyph is open at the end.
      if (in_glyph) return std::unexpected(bdf_error(Kind::BdfGlyphsCorrupted));
      break;
    } else if (key == "ENCODING") {
      if (!in_glyph) return std::unexpected(bdf_error(Kind::BdfMissingStartchar));
      encoding = true;
    } else if (key == "STARTCHAR") {
      if (!chars) return std::unexpected(FontError(Kind::InvalidFileFormat, "BDF STARTCHAR appeared before CHARS"));
      // A second STARTCHAR while a glyph is open means that its ENDCHAR did not arrive.
      if (in_glyph) return std::unexpected(bdf_error(Kind::BdfMissingStartchar));
      in_glyph = true;
      leave_glyph();
    } else if (key == "FONTBOUNDINGBOX") {
      bbox = true;
    } else {
      // Unrecognised lines, such as rows beyond the stated height, are otherwise ignored.
      if (zero_size) {
        return std::unexpected(FontError(Kind::InvalidFileFormat, "BDF bitmap row follows a zero-sized bitmap"));
      }
      zero_size = false;
    }
  }
  if (!chars) return std::unexpected(bdf_error(Kind::BdfHeaderCorrupted));
  if (in_glyph) return std::unexpected(bdf_error(Kind::BdfGlyphsCorrupted));
  return {};
}

// Properties in order of first definition; a redefinition replaces the
// value in place. Names are found through a hash.
class PropertyList {
 public:
  void set(std::string_view name, std::string_view value) {
    BdfPropertyEntry e;
    if (listed(INTEGER_PROPERTIES, name)) {
      e.value = integer_value(value);
    } else if (listed(CARDINAL_PROPERTIES, name)) {
      e.value = cardinal_value(value);
    } else {
      // Trimming comes before the quotes are taken off, so white space inside them is kept: the
      // value " Bold " in quotes retains both spaces.
      std::string_view t = trim(value);
      while (!t.empty() && t.front() == '"') t.remove_prefix(1);
      while (!t.empty() && t.back() == '"') t.remove_suffix(1);
      e.nul_terminated = !t.empty() && t.find('\0') == std::string_view::npos;
      e.value = SharedText(t);
    }
    const auto found = index_.find(name);
    if (found != index_.end()) {
      // The entry keeps its first position and its name; the index needs no change because it
      // still points to the same place.
      entries_[found->second].value = std::move(e.value);
      entries_[found->second].nul_terminated = e.nul_terminated;
      return;
    }
    e.name = SharedText(name);
    entries_.push_back(std::move(e));
    // The key views the entry's own name buffer, which never moves.
    index_.emplace(entries_.back().name.view(), entries_.size() - 1);
  }
  // Leaves the index pointing at entries that are gone, so the list must not be used afterwards.
  std::vector<BdfPropertyEntry> take() { return std::move(entries_); }
  const std::vector<BdfPropertyEntry>& entries() const { return entries_; }

 private:
  std::vector<BdfPropertyEntry> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Pass 2: what the face is made of, from every line of the text.
BitmapFaceSummary collect(std::string_view text) {
  BitmapFaceSummary s;
  // Used when no FONT line names the family. Lines arrive trimmed, so a bare FONT keyword does not
  // match the prefix with its space and leaves this name in place.
  std::string family = "BDF";
  std::int32_t point_size = 0;
  std::array<std::int16_t, 4> box{};
  bool box_valid = false, in_properties = false, encoding = false, has_bbx = false;
  std::uint32_t glyphs = 0, current = 0, complete = 0;
  PropertyList props;
  Lines lines(text);
  while (auto line = lines.next()) {
    if (line->size() >= 16 && starts_with(*line, "STARTPROPERTIES ")) {
      in_properties = true;
    } else if (*line == "ENDPROPERTIES") {
      // Until this line, each non-empty line is a property, even one that begins with a keyword
      // such as FONT.
      in_properties = false;
    } else if (in_properties) {
      if (line->empty()) continue;
      const auto [name, rest] = first_word(*line);
      // The value is everything after the one white-space character that ends the name.
      props.set(name, rest.empty() ? rest : rest.substr(space_at(rest, 0)));
    } else if (starts_with(*line, "FONT ")) {
      family = std::string(trim(line->substr(5)));
    } else if (starts_with(*line, "SIZE ")) {
      const auto v = parse_signed<std::int32_t>(first_word(line->substr(5)).first);
      // A size that does not parse counts as 0, which the fallback at the end raises to 1.
      point_size = std::clamp<std::int32_t>(v.value_or(0), 0, 32767);
    } else if (starts_with(*line, "FONTBOUNDINGBOX ")) {
      Words words(line->substr(16));
      box_valid = true;
      for (auto& v : box) {
        const auto word = words.next();
        const auto n = word ? parse_signed<std::int16_t>(*word) : std::nullopt;
        // One bad or missing number spoils the whole box, so the summary gets all four values or
        // none of them.
        if (!n) box_valid = false;
        v = n.value_or(0);
      }
    } else if (starts_with(*line, "STARTCHAR ")) {
      glyphs = std::min<std::uint32_t>(glyphs + 1, 0xFFFF);
      // Glyphs are numbered from 1, leaving 0 to mean outside any glyph. The count stops at 65535
      // to fit the 16-bit glyph number in the map.
      current = glyphs;
      encoding = has_bbx = false;
    } else if (starts_with(*line, "ENCODING ")) {
      const auto code = parse_signed<std::int64_t>(first_word(line->substr(9)).first);
      // An encoding of -1 adds no map entry and leaves the flag unset, so that glyph is counted in
      // glyphs but not in complete.
      if (code && *code >= 0 && *code <= 0xFFFFFFFFll) {
        s.char_map.push_back({static_cast<std::uint32_t>(*code), static_cast<std::uint16_t>(current)});
        encoding = true;
      }
    } else if (starts_with(*line, "BBX ") && current != 0) {
      has_bbx = true;
    } else if (*line == "ENDCHAR") {
      if (encoding && has_bbx) complete = std::min<std::uint32_t>(complete + 1, 0xFFFF);
      current = 0;
    }
  }

  s.family_name = std::move(family);
  if (box_valid) {
    s.cell_width = box[0], s.cell_height = box[1], s.x_min = box[2], s.descent = box[3];
  }
  std::int64_t pixel = 0;
  for (const auto& p : props.entries()) {
    if (p.name == "PIXEL_SIZE") {
      // The absolute value is taken in 64 bits because the lowest 32-bit integer has no positive
      // counterpart. A PIXEL_SIZE of -16 gives 16.
      if (const auto* v = std::get_if<std::int32_t>(&p.value)) pixel = std::min<std::int64_t>(std::abs(std::int64_t{*v}), 32767);
      break;
    }
  }
  // A nonzero PIXEL_SIZE takes precedence over the SIZE line; with neither, the result is 1.
  s.pixel_size = static_cast<std::int16_t>(pixel != 0 ? pixel : std::max(point_size, 1));
  s.glyph_count = static_cast<std::uint16_t>(std::max<std::uint32_t>(glyphs, 1));
  // Stored as signed 16 bits, so counts above 32767 come out negative: 40000 becomes -25536.
  s.glyph_count_check = static_cast<std::int16_t>(static_cast<std::uint16_t>(complete));
  s.properties = props.take();
  // Reads the summary's own list, so it has to follow the move out of props.
  s.unicode = is_unicode_charset(s.properties);
  return s;
}

}  // namespace

bool is_bdf_probe_keyword(std::string_view token) { return listed(PROBE_KEYWORDS, token); }

std::optional<std::string_view> first_bdf_keyword(std::string_view text) {
  Lines lines(text);
  while (auto line = lines.next()) {
    // Leading blank lines are passed over; none is returned only when the whole text is blank.
    if (!line->empty()) return first_word(*line).first;
  }
  return std::nullopt;
}

std::pair<std::uint16_t, std::uint16_t> parse_bdf_bbx(std::string_view line) {
  Words words(line);
  words.next();
  const auto number = [](std::optional<std::string_view> word) {
    // Missing words and negative numbers give 0, and large ones saturate at 65535. The line "BBX 8
    // 16 0 -4" gives 8 and 16; the offsets are not read.
    return static_cast<std::uint16_t>(word ? leading_digits(*word, 6552, 65535) : 0);
  };
  const auto w = number(words.next());
  const auto h = number(words.next());
  return {w, h};
}

FontResult<BitmapFaceSummary> read_bdf(std::string_view text) {
  // Text without any keyword yields none, which also differs from STARTFONT and so gives the same
  // error.
  if (first_bdf_keyword(text) != "STARTFONT") return std::unexpected(bdf_error(Kind::BdfMissingStartfont));
  if (auto ok = validate(text); !ok) return std::unexpected(std::move(ok.error()));
  return collect(text);
}

}  // namespace gastrel
