// Type 1 faces from PFB, PFA and clear-text files with a binary eexec
// section: the clear-text metadata and blend values, the decrypted Private
// dictionary, the encoding, the subroutines and the glyph programs.
#include "gastrel/type1/face.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "common/checked.h"
#include "gastrel/type1/tokens.h"
#include "gastrel/utf8.h"

namespace gastrel {

namespace {

std::string_view text_of(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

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

void skip_separators(Bytes d, std::size_t& pos) {
  while (pos < d.size() && is_ps_space(d[pos])) ++pos;
}

// An entry's length and RD from `at` on: the entry's bytes decrypted as a
// charstring, `at` moved past them.
FontResult<std::vector<std::uint8_t>> binary_entry(const std::vector<PsToken>& program, std::size_t& at,
                                                   std::int32_t len_iv, const char* length_error,
                                                   const char* truncated_error) {
  const auto length = at < program.size() && program[at].kind == PsTokenKind::Word ? ps_integer(program[at].text)
                                                                                     : std::nullopt;
  if (!length || *length < 0 || at + 2 >= program.size() || program[at + 2].kind != PsTokenKind::Binary) {
    return std::unexpected(FontError::invalid_file_format(length_error));
  }
  const PsToken& data = program[at + 2];
  if (data.truncated) return std::unexpected(FontError::invalid_file_format(truncated_error));
  at += 3;
  return type1_decrypt_charstring(Bytes(reinterpret_cast<const std::uint8_t*>(data.text.data()), data.text.size()),
                                  len_iv);
}

// The first literal `name` outside every procedure, or the token count.
std::size_t find_literal(const std::vector<PsToken>& program, std::string_view name) {
  const auto it = std::find_if(program.begin(), program.end(),
                               [&](const PsToken& t) { return t.depth == 0 && t.is_literal(name); });
  return static_cast<std::size_t>(it - program.begin());
}

bool is_hex_digit(std::uint8_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
std::uint8_t hex_value(std::uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Where the clear text of a clear-text font ends: after its eexec
// operator and the white space that ends it. Nothing when it has none.
std::optional<std::size_t> eexec_end(Bytes data) {
  const auto tokens = ps_program_tokens(data, "eexec");
  if (tokens.empty() || !tokens.back().is_word("eexec")) return std::nullopt;
  return tokens.back().end;
}

// The encrypted section after "eexec" and white space: hexadecimal when its
// first four bytes are hexadecimal digits (white space inside is skipped and
// the first other byte ends it), else binary to the end of the file.
std::vector<std::uint8_t> clear_text_eexec_cipher(Bytes data, std::size_t pos) {
  skip_separators(data, pos);
  const Bytes rest = data.subspan(pos);
  if (rest.size() < 4 || !std::all_of(rest.begin(), rest.begin() + 4, is_hex_digit)) return {rest.begin(), rest.end()};
  std::vector<std::uint8_t> out;
  out.reserve(rest.size() / 2);
  int high = -1;
  for (const std::uint8_t c : rest) {
    if (is_ps_space(c)) continue;
    if (!is_hex_digit(c)) break;
    if (high < 0) {
      high = hex_value(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | hex_value(c)));
      high = -1;
    }
  }
  return out;
}

struct PfbSegment {
  std::uint8_t type;
  Bytes data;
};

struct PfbWalk {
  std::vector<PfbSegment> segments;
  const char* fault = nullptr;  // the damage that ended the walk early
};

// The segments of a PFB file while their headers hold; type 3 ends the file.
PfbWalk pfb_segments(Bytes data) {
  PfbWalk out;
  std::uint64_t pos = 0;
  while (pos < data.size() && !out.fault) {
    const std::uint64_t left = data.size() - pos;
    if (data[pos] != 0x80) {
      out.fault = "Type 1 PFB segment marker is invalid";
    } else if (left >= 2 && data[pos + 1] == 3) {
      break;
    } else if (left < 6) {
      out.fault = "Type 1 PFB segment header is cut short";
    } else if (const std::uint64_t len = le32_at(data, pos + 2); len > left - 6) {
      out.fault = "Type 1 PFB segment runs past the end of the file";
    } else {
      out.segments.push_back({data[pos + 1], data.subspan(pos + 6, len)});
      pos += 6 + len;
    }
  }
  return out;
}

// The data of the run of segments of one type that starts with the first
// segment of that type; nothing when there is none.
std::optional<std::vector<std::uint8_t>> joined_segments(Bytes data, std::uint8_t type) {
  const auto segments = pfb_segments(data).segments;
  auto it = std::find_if(segments.begin(), segments.end(), [&](const PfbSegment& s) { return s.type == type; });
  if (it == segments.end()) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (; it != segments.end() && it->type == type; ++it) out.insert(out.end(), it->data.begin(), it->data.end());
  return out;
}

// Why a PFB file's first segment cannot be its clear text: a broken header,
// or a segment of another type.
const char* first_segment_fault(Bytes data) {
  const auto walk = pfb_segments(data);
  if (walk.segments.empty() && walk.fault) return walk.fault;
  return !walk.segments.empty() && walk.segments.front().type == 1 ? nullptr : "Type 1 PFB segment type is invalid";
}

// A clear text that is not UTF-8 is read as Latin-1, the character set of
// the strings of fonts written before UTF-8.
std::string latin1_as_utf8(Bytes bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::optional<Bytes> postscript_clear_text(Bytes data) {
  if (data.size() < 6 || data[0] != 0x80 || data[1] != 0x01) return data;
  const std::uint64_t len = le32_at(data, 2);
  if (len < 2 || len + 6 > data.size()) return std::nullopt;
  return data.subspan(6, len);
}

bool begins_as_pfb(Bytes data) {
  if (data.size() >= 2 && data[0] == 0x80 && data[1] == 0x01) return true;
  // No other format the engine reads begins with this byte: alone, it is a
  // PFB cut inside its first marker.
  if (data.size() == 1 && data[0] == 0x80) return true;
  // A damaged first header leaves the font's opening text where it was.
  const std::string_view text = text_of(data.subspan(std::min<std::size_t>(data.size(), 6)));
  return text.starts_with("%!PS-AdobeFont") || text.starts_with("%!FontType1");
}

std::int32_t char_size_26dot6(float size) {
  return common::saturating_cast<std::int32_t>(std::round(static_cast<double>(size) * 64.0));
}

std::optional<std::vector<std::uint8_t>> type1_eexec_private_bytes(Bytes data) {
  std::optional<std::vector<std::uint8_t>> cipher;
  if (begins_as_pfb(data)) {
    cipher = joined_segments(data, 2);
  } else if (const auto end = eexec_end(data)) {
    cipher = clear_text_eexec_cipher(data, *end);
  }
  if (!cipher || cipher->size() < 4) return std::nullopt;
  return decrypt(*cipher, EEXEC_KEY, 4);
}

std::uint16_t type1_units_per_em(std::string_view clear_text) {
  const auto matrix = type1_number_array(clear_text, "FontMatrix");
  if (!matrix || matrix->empty() || !((*matrix)[0] > 0)) return 1000;
  const double upem = std::round(1.0 / (*matrix)[0]);
  return upem >= 16 && upem <= 16384 ? static_cast<std::uint16_t>(upem) : 1000;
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

FontResult<std::vector<std::vector<std::uint8_t>>> parse_type1_subrs(const std::vector<PsToken>& program,
                                                                     std::int32_t len_iv) {
  std::vector<std::vector<std::uint8_t>> subrs;
  std::size_t at = find_literal(program, "Subrs");
  if (at + 2 >= program.size() || !program[at + 2].is_word("array")) return subrs;
  const auto count = ps_integer(program[at + 1].text);
  if (!count || *count < 0) return subrs;
  // Every entry takes more than four bytes, so a larger count is not believed.
  const std::size_t bytes = program.back().end;
  subrs.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(*count), bytes / 4)));
  // "dup index length RD <bytes>" and the put that stores it (NP, |,
  // noaccess put); anything else ends the array. A later entry of an index
  // replaces an earlier one, as put does.
  for (at += 3; at < program.size();) {
    const PsToken& t = program[at];
    if (t.is_word("NP") || t.is_word("|") || t.is_word("noaccess") || t.is_word("put") || t.is_word("readonly")) {
      ++at;
      continue;
    }
    if (!t.is_word("dup") || at + 1 >= program.size()) break;
    const auto index = program[at + 1].kind == PsTokenKind::Word ? ps_integer(program[at + 1].text) : std::nullopt;
    if (!index || *index < 0) break;
    at += 2;
    auto entry = binary_entry(program, at, len_iv, "Type 1 Subrs length is invalid", "Type 1 Subrs data is truncated");
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (static_cast<std::uint64_t>(*index) < subrs.size()) subrs[static_cast<std::size_t>(*index)] = std::move(*entry);
  }
  return subrs;
}

FontResult<std::optional<Type1EncodingInfo>> parse_type1_encoding(Bytes clear_text) {
  const auto tokens = ps_program_tokens(clear_text, "eexec");
  std::size_t at = find_literal(tokens, "Encoding");
  if (at == tokens.size()) return std::optional<Type1EncodingInfo>();
  Type1EncodingInfo enc;
  const PsToken* value = at + 1 < tokens.size() ? &tokens[at + 1] : nullptr;
  if (value && value->is_word("StandardEncoding")) {
    enc.kind = Type1EncodingInfo::Standard;
  } else if (value && value->is_word("ISOLatin1Encoding")) {
    enc.kind = Type1EncodingInfo::IsoLatin1;
  } else if (value && value->is_word("ExpertEncoding")) {
    enc.kind = Type1EncodingInfo::Expert;
  } else if (value && value->kind == PsTokenKind::Word && ps_integer(value->text) == 256 && at + 2 < tokens.size() &&
             tokens[at + 2].is_word("array")) {
    enc.kind = Type1EncodingInfo::Custom;
    enc.codes.assign(256, std::string(".notdef"));
    // Every "dup code /name put" until the def that binds the array; a
    // later one for a code replaces an earlier one.
    for (at += 3; at < tokens.size(); ++at) {
      const PsToken& t = tokens[at];
      if (t.depth == 0 && t.is_word("def")) break;
      if (!t.is_word("dup") || at + 3 >= tokens.size() || !tokens[at + 3].is_word("put")) continue;
      const auto code = tokens[at + 1].kind == PsTokenKind::Word ? ps_integer(tokens[at + 1].text) : std::nullopt;
      if (!code || *code < 0) {
        return std::unexpected(FontError(FontError::Kind::InvalidArgument, "Type 1 encoding index is invalid"));
      }
      if (*code < 256 && tokens[at + 2].kind == PsTokenKind::Literal) {
        enc.codes[static_cast<std::size_t>(*code)] = std::string(tokens[at + 2].text);
      }
    }
  }
  return std::optional<Type1EncodingInfo>(std::move(enc));
}

FontResult<Type1GlyphPrograms> parse_type1_charstrings(const std::vector<PsToken>& program, std::int32_t len_iv) {
  std::size_t at = find_literal(program, "CharStrings");
  if (at == program.size()) {
    return std::unexpected(FontError::invalid_file_format("Type 1 CharStrings dictionary is missing"));
  }
  Type1GlyphPrograms glyphs;
  while (at < program.size() && !program[at].is_word("begin")) ++at;
  // Without its begin the dictionary is never filled: the font draws nothing.
  if (at == program.size()) {
    return std::unexpected(FontError::invalid_file_format("Type 1 CharStrings dictionary has no begin"));
  }
  // "/name length RD <bytes>" and the def that stores it (ND, |-, noaccess
  // def) until the dictionary's end. A name defined again keeps its place
  // and takes the later program, as def does.
  std::unordered_map<std::string_view, std::size_t> position;
  for (++at; at < program.size() && !program[at].is_word("end");) {
    const PsToken& t = program[at];
    if (t.kind != PsTokenKind::Literal) {
      ++at;
      continue;
    }
    ++at;
    auto charstring = binary_entry(program, at, len_iv, "Type 1 CharStrings length is invalid",
                                   "Type 1 CharString data is truncated");
    if (!charstring) return std::unexpected(std::move(charstring.error()));
    const auto [it, added] = position.try_emplace(t.text, glyphs.size());
    if (added) {
      glyphs.emplace_back(utf8_lossy(Bytes(reinterpret_cast<const std::uint8_t*>(t.text.data()), t.text.size())),
                          std::move(*charstring));
    } else {
      glyphs[it->second].second = std::move(*charstring);
    }
  }
  if (glyphs.empty()) return std::unexpected(FontError::invalid_file_format("Type 1 CharStrings dictionary is empty"));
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
  // A PFB may write its clear text in several segments; a clear-text
  // file's dictionary ends where its encrypted section begins.
  std::vector<std::uint8_t> joined;
  std::optional<Bytes> clear;
  const bool pfb = begins_as_pfb(data);
  if (!pfb) {
    const auto end = eexec_end(data);
    clear = end ? data.first(*end) : data;
  } else if (const char* fault = first_segment_fault(data)) {
    return std::unexpected(FontError::invalid_file_format(fault));
  } else if (postscript_clear_text(data)) {
    joined = joined_segments(data, 1).value_or(std::vector<std::uint8_t>());
    clear = Bytes(joined);
  }
  if (!clear || !text_of(*clear).starts_with("%!")) {
    return std::unexpected(FontError::invalid_file_format("missing Type 1 clear-text dictionary"));
  }
  std::string latin1;
  if (!is_valid_utf8(*clear)) {
    latin1 = latin1_as_utf8(*clear);
    clear = Bytes(reinterpret_cast<const std::uint8_t*>(latin1.data()), latin1.size());
  }
  auto metadata = parse_type1_metadata(*clear);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto mm = read_type1_mm(text_of(*clear));
  if (!mm) return std::unexpected(std::move(mm.error()));
  Type1FontInfo info = type1_font_info_from_metadata(*metadata);

  // The encrypted section is read as PostScript reads it, up to closefile.
  const auto private_bytes = type1_eexec_private_bytes(data);
  std::vector<PsToken> program;
  std::optional<Type1PrivateDict> priv;
  if (private_bytes) {
    program = ps_program_tokens(*private_bytes, "closefile");
    const std::string text = ps_text_without_binary(*private_bytes, program);
    priv = parse_type1_private(utf8_lossy(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
  auto encoding = parse_type1_encoding(*clear);
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  if (!private_bytes) {
    // A damaged segment header hides the encrypted section behind it.
    const char* fault = pfb ? pfb_segments(data).fault : nullptr;
    return std::unexpected(FontError::invalid_file_format(fault ? fault : "Type 1 eexec private dictionary is missing"));
  }
  auto subrs = parse_type1_subrs(program, priv->len_iv);
  if (!subrs) return std::unexpected(std::move(subrs.error()));
  auto glyphs = parse_type1_charstrings(program, priv->len_iv);
  if (!glyphs) return std::unexpected(std::move(glyphs.error()));

  // The face counts its glyph programs, so every program is reachable by index.
  const auto glyph_count = static_cast<std::uint16_t>(std::min<std::size_t>(glyphs->size(), 0xFFFF));
  auto shared = non_sfnt_outline_font_data(data, *metadata, glyph_count, type1_units_per_em(text_of(*clear)),
                                           std::max(metadata->bbox[2], 0), initial_size, 0);
  Font font(shared, FaceKind(FaceKind::Type1, metadata->is_fixed_pitch ? 1 : 0));
  font.type1_info = std::move(info);
  font.type1_private = std::move(priv);
  font.type1_encoding = std::move(*encoding);
  font.type1_glyphs = std::move(*glyphs);
  font.type1_subrs = std::move(*subrs);
  if (*mm) {
    font.mm_weights = (*mm)->default_weights;
    font.mm = std::make_shared<const Type1MmInfo>(std::move(**mm));
  }
  font.italic = metadata->italic_angle != 0;
  finish_outline_face(font, initial_size);
  return font;
}

}  // namespace gastrel
