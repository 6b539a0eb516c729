// Character codes to glyph indices through the selected charmap (or, for
// Type 1 faces on their Unicode map, through the glyph names and the Adobe
// Glyph List), and the kerning of a glyph pair at the face's size.
#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "gastrel/api/adobe_glyph_list.h"
#include "gastrel/api/face.h"
#include "gastrel/cff/cff.h"

namespace gastrel::api {

namespace {

struct FixedName {
  std::string_view name;
  std::uint32_t code;
};

constexpr FixedName FIXED_NAMES[] = {
    {"space", 0x20},        {"exclam", 0x21},       {"quotedbl", 0x22},      {"numbersign", 0x23},
    {"dollar", 0x24},       {"percent", 0x25},      {"ampersand", 0x26},     {"quotesingle", 0x27},
    {"parenleft", 0x28},    {"parenright", 0x29},   {"asterisk", 0x2A},      {"plus", 0x2B},
    {"comma", 0x2C},        {"hyphen", 0x2D},       {"period", 0x2E},        {"slash", 0x2F},
    {"zero", 0x30},         {"one", 0x31},          {"two", 0x32},           {"three", 0x33},
    {"four", 0x34},         {"five", 0x35},         {"six", 0x36},           {"seven", 0x37},
    {"eight", 0x38},        {"nine", 0x39},         {"colon", 0x3A},         {"semicolon", 0x3B},
    {"less", 0x3C},         {"equal", 0x3D},        {"greater", 0x3E},       {"question", 0x3F},
    {"at", 0x40},           {"bracketleft", 0x5B},  {"backslash", 0x5C},     {"bracketright", 0x5D},
    {"asciicircum", 0x5E},  {"underscore", 0x5F},   {"grave", 0x60},         {"braceleft", 0x7B},
    {"bar", 0x7C},          {"braceright", 0x7D},   {"asciitilde", 0x7E},    {"nonbreakingspace", 0xA0},
    {"macron", 0xAF},       {"periodcentered", 0xB7}, {"Tcommaaccent", 0x21A}, {"tcommaaccent", 0x21B},
    {"Delta", 0x394},       {"Omega", 0x3A9},       {"mu", 0x3BC},           {"fraction", 0x2215},
};

// Upper-case hexadecimal only.
std::optional<std::uint32_t> hex_code(std::string_view digits) {
  std::uint32_t v = 0;
  for (char ch : digits) {
    if (ch >= '0' && ch <= '9') {
      v = v * 16 + static_cast<std::uint32_t>(ch - '0');
    } else if (ch >= 'A' && ch <= 'F') {
      v = v * 16 + static_cast<std::uint32_t>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

std::uint32_t subtable_glyph(const tt::CmapTable& cmap, const tt::CmapRecord& record, std::uint32_t code) {
  switch (record.format) {
    case 4: {
      if (code >= 0x10000 || record.position >= cmap.format4.size()) return 0;
      const auto& f = cmap.format4[record.position];
      if (f.endCode.empty()) return 0;
      return f.char_index_in_segment(f.find_segment(code), code).value_or(0);
    }
    case 6:
      if (record.position >= cmap.format6.size()) return 0;
      return cmap.format6[record.position].char_index(code).value_or(0);
    case 12:
      if (record.position >= cmap.format12.size()) return 0;
      return cmap.format12[record.position].char_index(code).value_or(0);
    case 13:
      if (record.position >= cmap.format13.size()) return 0;
      return cmap.format13[record.position].char_index(code).value_or(0);
    default: return 0;  // format 14 selects variants, it maps no code
  }
}

// The vector of an encoding the font names rather than writes out.
const cff::EncodingVector* predefined_encoding(Type1EncodingInfo::Kind kind) {
  switch (kind) {
    case Type1EncodingInfo::Standard: return &cff::STANDARD_ENCODING;
    case Type1EncodingInfo::IsoLatin1: return &cff::ISO_LATIN1_ENCODING;
    case Type1EncodingInfo::Expert: return &cff::EXPERT_ENCODING;
    default: return nullptr;
  }
}

}  // namespace

std::optional<std::uint32_t> type1_glyph_name_code(std::string_view name) {
  name = name.substr(0, name.find('.'));
  if (name.empty()) return std::nullopt;
  if (name.size() == 7 && name.starts_with("uni")) return hex_code(name.substr(3));
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') return hex_code(name.substr(1));
  if (name.size() == 1) {
    const char ch = name[0];
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) return static_cast<std::uint32_t>(ch);
  }
  for (const auto& f : FIXED_NAMES) {
    if (f.name == name) return f.code;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> glyph_list_code(std::string_view name) {
  name = name.substr(0, name.find('.'));
  const auto it = std::lower_bound(std::begin(ADOBE_GLYPH_LIST), std::end(ADOBE_GLYPH_LIST), name,
                                   [](const GlyphListEntry& e, std::string_view n) { return e.name < n; });
  if (it == std::end(ADOBE_GLYPH_LIST) || it->name != name) return std::nullopt;
  return it->code;
}

Type1NameIndex Type1NameIndex::build(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& glyphs,
                                     const std::optional<Type1EncodingInfo>& encoding) {
  using CodeGlyph = std::pair<std::uint32_t, std::uint16_t>;
  Type1NameIndex index;
  const std::size_t count = std::min<std::size_t>(glyphs.size(), 0x10000);
  std::vector<std::pair<std::string_view, std::uint16_t>> by_name;
  std::vector<CodeGlyph> named, listed;
  by_name.reserve(count);
  for (std::size_t g = 0; g < count; ++g) {
    const std::string_view name = glyphs[g].first;
    by_name.emplace_back(name, static_cast<std::uint16_t>(g));
    if (auto code = type1_glyph_name_code(name)) named.emplace_back(*code, static_cast<std::uint16_t>(g));
    if (auto code = glyph_list_code(name)) listed.emplace_back(*code, static_cast<std::uint16_t>(g));
  }
  // Stable: among names of one code the lowest glyph stays first.
  const auto lowest_per_code = [](std::vector<CodeGlyph>& v) {
    std::ranges::stable_sort(v, {}, &CodeGlyph::first);
    v.erase(std::ranges::unique(v, {}, &CodeGlyph::first).begin(), v.end());
  };
  lowest_per_code(named);
  lowest_per_code(listed);
  // The list answers only the codes the name rules leave open.
  std::ranges::set_union(named, listed, std::back_inserter(index.codes), {}, &CodeGlyph::first, &CodeGlyph::first);
  std::stable_sort(by_name.begin(), by_name.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto find = [&](std::string_view name) -> std::optional<std::uint16_t> {
    const auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                                     [](const auto& e, std::string_view n) { return e.first < n; });
    if (it == by_name.end() || it->first != name) return std::nullopt;
    return it->second;
  };
  index.notdef = find(".notdef");
  if (!encoding) return index;
  const auto encode = [&](std::size_t count, auto name_of) {
    index.encoded.resize(count);
    for (std::size_t c = 0; c < count; ++c) {
      const std::string_view name = name_of(c);
      if (!name.empty() && name != ".notdef") index.encoded[c] = find(name);
    }
  };
  if (encoding->kind == Type1EncodingInfo::Custom) {
    encode(std::min<std::size_t>(encoding->codes.size(), 256),
           [&](std::size_t c) { return encoding->codes[c] ? std::string_view(*encoding->codes[c]) : ""; });
    index.vector_answers_unicode = true;
  } else if (const cff::EncodingVector* names = predefined_encoding(encoding->kind)) {
    encode(names->size(), [&](std::size_t c) { return (*names)[c]; });
  }
  return index;
}

std::optional<std::uint16_t> Type1NameIndex::named(std::uint32_t code) const {
  const auto it = std::lower_bound(codes.begin(), codes.end(), code,
                                   [](const auto& e, std::uint32_t c) { return e.first < c; });
  if (it == codes.end() || it->first != code) return std::nullopt;
  return it->second;
}

std::optional<std::uint16_t> Type1NameIndex::by_encoding(std::uint32_t code) const {
  return code < encoded.size() ? encoded[code] : std::nullopt;
}

std::uint32_t Type1NameIndex::glyph(std::uint32_t code, bool unicode_map) const {
  std::optional<std::uint16_t> g = unicode_map ? named(code) : std::nullopt;
  if (!g && (!unicode_map || vector_answers_unicode)) g = by_encoding(code);
  if (!g) g = notdef;
  return g.value_or(0);
}

std::uint32_t GT_Get_Char_Index(const GT_Face& face, std::uint32_t code) {
  const Font& font = face.face->font;
  std::uint32_t glyph = 0;
  if (font.kind.variant == FaceKind::Type1 && (font.default_charmap == 0 || font.default_charmap == 1)) {
    glyph = face.type1_names ? face.type1_names->glyph(code, font.default_charmap == 0) : 0;
  } else {
    const tt::CmapTable& cmap = font.data->cmap;
    if (font.default_charmap < 0 || static_cast<std::uint64_t>(font.default_charmap) >= cmap.records.size()) return 0;
    glyph = subtable_glyph(cmap, cmap.records[static_cast<std::size_t>(font.default_charmap)], code);
  }
  return glyph < static_cast<std::uint64_t>(face.num_glyphs) ? glyph : 0;
}

std::int32_t scale_kerning(std::int16_t value, std::int32_t x_scale, std::uint16_t x_ppem) {
  const std::int64_t product = std::int64_t{value} * x_scale;
  auto v = static_cast<std::int32_t>((product + 0x8000 - (product < 0 ? 1 : 0)) >> 16);
  if (x_ppem < 25) {
    const std::int64_t m = (std::llabs(v) * x_ppem + 12) / 25;
    v = static_cast<std::int32_t>(v < 0 ? -m : m);
  }
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(v) + 32u) & ~63u);
}

void GT_Get_Kerning(const GT_Face& face, std::uint32_t left, std::uint32_t right, GT_Vector& out) {
  out = {};
  const Font& font = face.face->font;
  const auto& pairs = font.data->kern_pairs;
  if (left >= 0x10000 || right >= 0x10000 || !pairs) return;
  const auto it = std::lower_bound(pairs->begin(), pairs->end(), std::pair{left, right},
                                   [](const tt::KernPair& p, const std::pair<std::uint32_t, std::uint32_t>& k) {
                                     return p.left != k.first ? p.left < k.first : p.right < k.second;
                                   });
  if (it == pairs->end() || it->left != left || it->right != right) return;
  out.x = scale_kerning(it->value, font.size_metrics.x_scale, font.size_metrics.x_ppem);
}

}  // namespace gastrel::api
