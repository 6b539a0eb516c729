// Type 1 faces from PFB files: the clear-text metadata and blend values,
// the decrypted Private dictionary, the encoding and the glyph programs.
#include "gastrel/type1/face.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/checked.h"
#include "gastrel/utf8.h"

namespace gastrel {

namespace {

std::string_view text_of(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool is_separator(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A real scaled to 16.16 (times `factor`), rounded half away from zero;
// nothing when it is not finite or does not fit 32 bits.
std::optional<std::int32_t> real_to_fixed(std::optional<std::string_view> token, double factor) {
  if (!token) return std::nullopt;
  const auto v = parse_real(*token);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const double scaled = std::round(*v * factor * 65536.0);
  if (!(scaled >= -2147483648.0 && scaled <= 2147483647.0)) return std::nullopt;
  return static_cast<std::int32_t>(scaled);
}

bool integral16(double v) { return std::isfinite(v) && v == std::trunc(v) && v >= -32768.0 && v <= 32767.0; }

// Accepted entries are kept in order, rejected ones leave no gap.
template <std::size_t N>
Type1PrivateDict::Array<N> integral_array(std::string_view text, std::string_view key) {
  Type1PrivateDict::Array<N> out;
  const auto values = type1_number_array(text, key);
  if (!values) return out;
  for (std::size_t i = 0; i < values->size() && i < N; ++i) {
    if (integral16((*values)[i])) out.values[out.count++] = static_cast<std::int16_t>((*values)[i]);
  }
  return out;
}

std::uint16_t first_width(std::string_view text, std::string_view key) {
  const auto values = type1_number_array(text, key);
  if (!values || values->empty()) return 0;
  const double v = values->front();
  return std::isfinite(v) && v == std::trunc(v) && v >= 0 && v <= 65535.0 ? static_cast<std::uint16_t>(v) : 0;
}

constexpr std::uint16_t EEXEC_KEY = 55665;
constexpr std::uint16_t CHARSTRING_KEY = 4330;

std::vector<std::uint8_t> decrypt(Bytes cipher, std::uint16_t r, std::size_t skip) {
  std::vector<std::uint8_t> out;
  out.reserve(cipher.size() > skip ? cipher.size() - skip : 0);
  for (std::size_t i = 0; i < cipher.size(); ++i) {
    const std::uint8_t c = cipher[i];
    const auto plain = static_cast<std::uint8_t>(c ^ (r >> 8));
    r = static_cast<std::uint16_t>((c + r) * 52845u + 22719u);
    if (i >= skip) out.push_back(plain);
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view token) {
  if (!token.empty() && token[0] == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::optional<Bytes> postscript_clear_text(Bytes data) {
  if (data.size() < 6 || data[0] != 0x80 || data[1] != 0x01) return data;
  const std::uint64_t len = le32_at(data, 2);
  if (len < 2 || len + 6 > data.size()) return std::nullopt;
  return data.subspan(6, len);
}

std::int32_t char_size_26dot6(float size) {
  return common::saturating_cast<std::int32_t>(std::round(static_cast<double>(size) * 64.0));
}

std::optional<std::vector<std::uint8_t>> type1_eexec_private_bytes(Bytes data) {
  std::uint64_t pos = 0;
  while (data.size() - pos >= 6) {
    if (data[pos] != 0x80) return std::nullopt;
    const std::uint8_t type = data[pos + 1];
    const std::uint64_t len = le32_at(data, pos + 2);
    const std::uint64_t start = pos + 6;
    if (len > data.size() - start) return std::nullopt;
    if (type == 2) {
      if (len < 4) return std::nullopt;
      return decrypt(data.subspan(start, len), EEXEC_KEY, 4);
    }
    pos = start + len;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> type1_decrypt_charstring(Bytes cipher, std::int32_t len_iv) {
  if (len_iv < 0) return {cipher.begin(), cipher.end()};
  return decrypt(cipher, CHARSTRING_KEY, static_cast<std::size_t>(len_iv));
}

Type1PrivateDict parse_type1_private(std::string_view text) {
  Type1PrivateDict p;
  p.unique_id = type1_i32_value(text, "UniqueID").value_or(0);
  p.len_iv = type1_i32_value(text, "lenIV").value_or(4);
  p.blue_values = integral_array<14>(text, "BlueValues");
  p.other_blues = integral_array<10>(text, "OtherBlues");
  p.family_blues = integral_array<14>(text, "FamilyBlues");
  p.family_other_blues = integral_array<10>(text, "FamilyOtherBlues");
  p.blue_scale = real_to_fixed(type1_number_token(text, "BlueScale"), 1000.0).value_or(0x27A000);
  p.blue_shift = type1_i32_value(text, "BlueShift").value_or(7);
  p.blue_fuzz = type1_i32_value(text, "BlueFuzz").value_or(1);
  p.std_hw = first_width(text, "StdHW");
  p.std_vw = first_width(text, "StdVW");
  p.stem_snap_h = integral_array<13>(text, "StemSnapH");
  p.stem_snap_v = integral_array<13>(text, "StemSnapV");
  p.force_bold = type1_number_token(text, "ForceBold") == std::optional<std::string_view>("true");
  p.language_group = type1_i32_value(text, "LanguageGroup").value_or(0);
  p.password = type1_i32_value(text, "password").value_or(5839);
  p.expansion_factor = real_to_fixed(type1_number_token(text, "ExpansionFactor"), 1.0).value_or(0xF5C);
  return p;
}

FontResult<std::optional<Type1EncodingInfo>> parse_type1_encoding(Bytes clear_text) {
  if (!is_valid_utf8(clear_text)) return std::unexpected(FontError::invalid_truetype("Type 1 encoding is not UTF-8"));
  const auto tail = type1_exact_key_tail(text_of(clear_text), "Encoding");
  if (!tail) return std::optional<Type1EncodingInfo>();
  Type1EncodingInfo enc;
  if (tail->starts_with("StandardEncoding")) {
    enc.kind = Type1EncodingInfo::Standard;
  } else if (tail->starts_with("ISOLatin1Encoding")) {
    enc.kind = Type1EncodingInfo::IsoLatin1;
  } else if (tail->starts_with("ExpertEncoding")) {
    enc.kind = Type1EncodingInfo::Expert;
  } else if (tail->starts_with("256 array")) {
    enc.kind = Type1EncodingInfo::Custom;
    enc.codes.assign(256, std::string(".notdef"));
    const auto tokens = type1_space_tokens(*tail);
    for (std::size_t i = 0; i + 3 < tokens.size(); ++i) {
      if (tokens[i] != "dup" || tokens[i + 3] != "put") continue;
      const auto code = parse_unsigned(tokens[i + 1]);
      if (!code) return std::unexpected(FontError(FontError::Kind::InvalidArgument, "Type 1 encoding index is invalid"));
      if (*code < 256 && tokens[i + 2].starts_with('/')) enc.codes[*code] = std::string(tokens[i + 2].substr(1));
    }
  }
  return std::optional<Type1EncodingInfo>(std::move(enc));
}

FontResult<Type1GlyphPrograms> parse_type1_charstrings(Bytes d, std::int32_t len_iv) {
  static constexpr std::string_view KEY = "/CharStrings";
  const std::string_view text = text_of(d);
  const std::size_t key = d.size() < KEY.size() ? std::string_view::npos : text.find(KEY);
  if (key == std::string_view::npos) {
    return std::unexpected(FontError::invalid_truetype("Type 1 CharStrings dictionary is missing"));
  }
  Type1GlyphPrograms glyphs;
  const std::size_t begin = text.find("begin", key);
  if (begin == std::string_view::npos) return glyphs;
  std::size_t pos = begin + 5;
  const std::size_t found_end = text.find("\nend", pos);
  const std::size_t end = found_end == std::string_view::npos ? d.size() : found_end;
  auto skip_separators = [&] {
    while (pos < end && is_separator(d[pos])) ++pos;
  };
  while (true) {
    skip_separators();
    if (pos >= end) break;
    if (d[pos] != '/') {
      ++pos;
      continue;
    }
    const std::size_t name_start = ++pos;
    while (pos < end && !is_separator(d[pos])) ++pos;
    std::string name = utf8_lossy(d.subspan(name_start, pos - name_start));
    skip_separators();
    std::uint64_t length = 0;
    std::size_t digits = 0;
    bool overflow = false;
    while (pos < end && d[pos] >= '0' && d[pos] <= '9') {
      const std::uint64_t digit = d[pos] - '0';
      if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      length = length * 10 + digit;
      ++digits;
      ++pos;
    }
    if (digits == 0 || overflow) {
      return std::unexpected(FontError::invalid_truetype("Type 1 CharStrings length is invalid"));
    }
    skip_separators();
    while (pos < end && !is_separator(d[pos])) ++pos;
    if (pos < end) ++pos;  // the one separator after RD
    if (!fits(d, pos, length)) return std::unexpected(FontError::invalid_truetype("Type 1 CharString data is truncated"));
    glyphs.emplace_back(std::move(name), type1_decrypt_charstring(d.subspan(pos, length), len_iv));
    pos += length;
  }
  return glyphs;
}

std::shared_ptr<FontData> non_sfnt_outline_font_data(Bytes font, const Type1Metadata& m, std::uint16_t glyph_count,
                                                     std::uint16_t units_per_em, std::int32_t default_advance,
                                                     float initial_size, std::int32_t max_advance) {
  FontData d;
  d.font_bytes.assign(font.begin(), font.end());
  d.head.units_per_em = units_per_em;
  d.head.x_min = static_cast<std::int16_t>(m.bbox[0]);
  d.head.y_min = static_cast<std::int16_t>(m.bbox[1]);
  d.head.x_max = static_cast<std::int16_t>(m.bbox[2]);
  d.head.y_max = static_cast<std::int16_t>(m.bbox[3]);
  d.head.mac_style = static_cast<std::uint16_t>((m.weight == "Bold" || m.weight == "Black" ? 1 : 0) |
                                                (m.italic_angle != 0 ? 2 : 0));
  d.hhea.ascender = static_cast<std::int16_t>(m.bbox[3]);
  d.hhea.descender = static_cast<std::int16_t>(m.bbox[1]);
  const std::int64_t extent = std::int64_t{m.bbox[3]} - m.bbox[1];
  d.hhea.lineGap = static_cast<std::int16_t>(
      saturate32(std::int64_t{units_per_em} * 12 / 10 - extent));
  d.hhea.advanceWidthMax = static_cast<std::uint16_t>(std::clamp<std::int32_t>(max_advance, 0, 65535));
  d.hhea.numberOfHMetrics = 1;
  d.hmtx.long_metrics.push_back({static_cast<std::uint16_t>(std::clamp<std::int32_t>(default_advance, 0, 65535)), 0});
  d.maxp.numGlyphs = glyph_count;
  d.name.family = m.family_name;
  d.name.style = m.weight;
  d.name.postscript_name = m.font_name;
  d.initial_size = initial_size;
  return FontData::make_shared(std::move(d));
}

void finish_outline_face(Font& font, float initial_size) {
  const std::int32_t size = char_size_26dot6(initial_size);
  font.size_metrics = SizeMetrics::from_char_size(size, size, *font.data);
  sync_active_size_metrics(*font.data, font.size_metrics);
  font.initial_size = initial_size;
  font.family_name = font.data->name.family;
  font.style_name = font.data->name.style;
  font.autohint_globals = FaceGlobals(font.data, font.italic ? 1 : 0);
}

FontResult<Font> Font::type1_face(Bytes data, std::uint64_t face_index, float initial_size) {
  if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
  const auto clear = postscript_clear_text(data);
  if (!clear || !text_of(*clear).starts_with("%!")) {
    return std::unexpected(FontError::invalid_truetype("missing Type 1 clear-text dictionary"));
  }
  auto metadata = parse_type1_metadata(*clear);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // The metadata parse has checked that the clear text is UTF-8.
  auto mm = read_type1_mm(text_of(*clear));
  if (!mm) return std::unexpected(std::move(mm.error()));
  Type1FontInfo info = type1_font_info_from_metadata(*metadata);

  const auto private_bytes = type1_eexec_private_bytes(data);
  std::optional<Type1PrivateDict> priv;
  if (private_bytes) priv = parse_type1_private(utf8_lossy(*private_bytes));
  auto encoding = parse_type1_encoding(*clear);
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  if (!private_bytes) return std::unexpected(FontError::invalid_truetype("Type 1 eexec private dictionary is missing"));
  auto glyphs = parse_type1_charstrings(*private_bytes, priv->len_iv);
  if (!glyphs) return std::unexpected(std::move(glyphs.error()));

  // The face counts its glyph programs, so every program is reachable by index.
  const auto glyph_count = static_cast<std::uint16_t>(std::min<std::size_t>(glyphs->size(), 0xFFFF));
  auto shared = non_sfnt_outline_font_data(data, *metadata, glyph_count, 1000, std::max(metadata->bbox[2], 0),
                                           initial_size, 0);
  Font font(shared, FaceKind(FaceKind::Type1, metadata->is_fixed_pitch ? 1 : 0));
  font.type1_info = std::move(info);
  font.type1_private = std::move(priv);
  font.type1_encoding = std::move(*encoding);
  font.type1_glyphs = std::move(*glyphs);
  if (*mm) {
    font.mm_weights = (*mm)->default_weights;
    font.mm = std::make_shared<const Type1MmInfo>(std::move(**mm));
  }
  font.italic = metadata->italic_angle != 0;
  finish_outline_face(font, initial_size);
  return font;
}

}  // namespace gastrel
