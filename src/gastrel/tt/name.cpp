#include "gastrel/tt/name.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/alloc.h"

namespace gastrel::tt {

namespace {

FontError bad(const char* text) { return FontError::invalid_truetype(text); }

bool is_postscript_char(std::uint8_t c) {
  if (c < 33 || c > 126) return false;
  switch (c) {
    case '%': case '(': case ')': case '/': case '<': case '>': case '[': case ']': case '{': case '}':
      return false;
    default:
      return true;
  }
}

std::optional<std::string> first_found(const std::vector<NameRecord>& records,
                                       std::initializer_list<std::uint16_t> ids) {
  for (std::uint16_t id : ids) {
    if (auto s = name_string_from_records(records, id)) return s;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> filtered_name_from_records(const std::vector<NameRecord>& records,
                                                     std::uint16_t name_id, bool (*keep)(std::uint8_t)) {
  const NameRecord* win = nullptr;
  const NameRecord* mac = nullptr;
  for (const auto& r : records) {
    if (r.nameID != name_id) continue;
    if (r.platformID == 3 && (r.encodingID == 0 || r.encodingID == 1)) {
      if (!win || r.languageID == 0x409) win = &r;
    } else if (r.platformID == 1 && r.encodingID == 0) {
      if (!mac || r.languageID == 0) mac = &r;
    }
  }
  std::string out;
  if (win && win->bytes.size() % 2 == 0 && win->bytes.size() >= 2) {
    for (std::size_t i = 0; i + 1 < win->bytes.size(); i += 2) {
      if (win->bytes[i] == 0 && keep(win->bytes[i + 1])) out.push_back(char(win->bytes[i + 1]));
    }
    if (!out.empty()) return out;
  }
  if (mac) {
    for (std::uint8_t c : mac->bytes) {
      if (keep(c)) out.push_back(char(c));
    }
    if (!out.empty()) return out;
  }
  return std::nullopt;
}

FontResult<NameTable> parse_name(Bytes t) {
  if (t.size() < 6) return std::unexpected(bad("name table too short (need 6 bytes)"));
  const std::size_t count = be16_at(t, 2);
  const std::size_t string_offset = be16_at(t, 4);
  if (t.size() < 6 + 12 * count) return std::unexpected(bad("name table: records overflow data"));

  NameTable out;
  out.format = be16_at(t, 0);
  std::size_t header_end = 6 + 12 * count;
  if (!common::try_reserve(out.records, count)) return std::unexpected(FontError::array_too_large());
  try {
    out.storage = std::make_shared<const std::vector<std::uint8_t>>(t.begin(), t.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(FontError::array_too_large());
  }
  const Bytes s(*out.storage);

  // A string's bytes, when they lie between the header's end and the table's end.
  auto string_at = [&](std::size_t offset, std::size_t length) -> std::optional<Bytes> {
    const std::size_t start = string_offset + offset;
    if (length == 0 || start < header_end || !fits(s, start, length)) return std::nullopt;
    return s.subspan(start, length);
  };

  if (out.format == 1) {
    const std::size_t at = 6 + 12 * count;
    if (!fits(t, at, 2)) return std::unexpected(bad("name table: language-tag count missing"));
    const std::size_t tag_count = be16_at(t, at);
    header_end = 8 + 12 * count + 4 * tag_count;
    if (t.size() < header_end) return std::unexpected(bad("name table: language-tag records overflow data"));
    if (!common::try_reserve(out.language_tags, tag_count)) return std::unexpected(FontError::array_too_large());
    for (std::size_t k = 0; k < tag_count; ++k) {
      const std::size_t r = at + 2 + 4 * k;
      out.language_tags.push_back(string_at(be16_at(t, r + 2), be16_at(t, r)).value_or(Bytes{}));
    }
  }

  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t r = 6 + 12 * i;
    NameRecord rec{{}, be16_at(t, r), be16_at(t, r + 2), be16_at(t, r + 4), be16_at(t, r + 6)};
    const auto bytes = string_at(be16_at(t, r + 10), be16_at(t, r + 8));
    if (!bytes) continue;
    if (out.format == 1 && (rec.languageID & 0x8000) != 0) {
      const std::size_t tag = rec.languageID & 0x7FFF;
      if (tag >= out.language_tags.size() || out.language_tags[tag].empty()) continue;
    }
    rec.bytes = *bytes;
    out.records.push_back(rec);
  }

  out.family = first_found(out.records, {21, 16, 1}).value_or("Unknown");
  out.style = first_found(out.records, {22, 17, 2}).value_or("Regular");
  out.postscript_name = filtered_name_from_records(out.records, 6, is_postscript_char);
  return out;
}

std::string decode_utf16be_bytes(Bytes b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    const std::uint16_t unit = be16_at(b, i);
    if (unit == 0) break;
    out.push_back(unit >= 0x20 && unit <= 0x7F ? char(unit) : '?');
  }
  return out;
}

std::optional<std::string> name_string_from_records(const std::vector<NameRecord>& records,
                                                    std::uint16_t name_id) {
  const NameRecord* win = nullptr;
  bool english_seen = false;
  const NameRecord* mac_default = nullptr;  // language 0
  const NameRecord* mac_other = nullptr;    // encoding 0, another language
  const NameRecord* unicode = nullptr;
  for (const auto& r : records) {
    if (r.nameID != name_id) continue;
    if (r.platformID == 3 && (r.encodingID == 0 || r.encodingID == 1 || r.encodingID == 10)) {
      const bool english = (r.languageID & 0x3FF) == 9;
      if (!win || english) win = &r;
      english_seen = english_seen || english;
    } else if (r.platformID == 1) {
      if (r.languageID == 0) mac_default = &r;
      else if (r.encodingID == 0) mac_other = &r;
    } else if (r.platformID == 0 || r.platformID == 2) {
      unicode = &r;
    }
  }
  const NameRecord* mac = mac_default ? mac_default : mac_other;
  if (win && (english_seen || !mac)) return decode_utf16be_bytes(win->bytes);
  if (mac) {
    std::string out;
    for (std::uint8_t c : mac->bytes) {
      if (c == 0) break;
      out.push_back(c >= 0x20 && c <= 0x7F ? char(c) : '?');
    }
    return out;
  }
  if (unicode) return decode_utf16be_bytes(unicode->bytes);
  return std::nullopt;
}

std::optional<std::string> selected_family_name_from_records(const std::vector<NameRecord>& records, bool wws) {
  return wws ? first_found(records, {16, 1}) : first_found(records, {21, 16, 1});
}

std::optional<std::string> selected_subfamily_name_from_records(const std::vector<NameRecord>& records,
                                                                bool wws) {
  return wws ? first_found(records, {17, 2}) : first_found(records, {22, 17, 2});
}

std::string family_name(const std::vector<NameRecord>& records, bool wws) {
  return selected_family_name_from_records(records, wws).value_or("Unknown");
}

std::string subfamily_name(const std::vector<NameRecord>& records, bool wws) {
  return selected_subfamily_name_from_records(records, wws).value_or("Regular");
}

std::string variation_coordinate_text(std::int32_t v) {
  if (v == 0) return "0";
  std::string out;
  std::int64_t m = v;
  if (m < 0) {
    out.push_back('-');
    m = -m;
  }
  if (const std::int64_t whole = m >> 16; whole != 0) out += std::to_string(whole);
  std::uint32_t r = static_cast<std::uint32_t>(m & 0xFFFF);
  if (r == 0) return out;
  out.push_back('.');
  std::string digits;
  r = 10 * r + 5;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) r *= 10;
    digits.push_back(char('0' + (r >> 16)));
    r &= 0xFFFF;
  }
  // The fifth digit is corrected by what remains, so the text reads back
  // to the same 16.16 value.
  r *= 10;
  std::uint32_t d = r >> 16;
  const std::uint32_t s = 10 * (r & 0xFFFF);
  if (s <= 344799 && d == 1) d = 0;
  else if (s == 172320 && d % 2 == 1) d -= 1;
  else if (s < 172320 && d != 0) d -= 1;
  digits.push_back(char('0' + d));
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) out.pop_back();
  return out + digits;
}

namespace {

// MurmurHash3, x86 128-bit variant: the four 32-bit words h1..h4.
std::array<std::uint32_t, 4> murmur3_x86_128(Bytes data, std::uint32_t seed) {
  constexpr std::uint32_t C1 = 0x239b961b, C2 = 0xab0e9789, C3 = 0x38b34ae5, C4 = 0xa1e38b93;
  auto fmix = [](std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
  };
  std::uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
  const std::size_t blocks = data.size() / 16;
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::size_t o = 16 * i;
    std::uint32_t k1 = le32_at(data, o), k2 = le32_at(data, o + 4), k3 = le32_at(data, o + 8),
                  k4 = le32_at(data, o + 12);
    k1 *= C1; k1 = std::rotl(k1, 15); k1 *= C2; h1 ^= k1;
    h1 = std::rotl(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1b;
    k2 *= C2; k2 = std::rotl(k2, 16); k2 *= C3; h2 ^= k2;
    h2 = std::rotl(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747;
    k3 *= C3; k3 = std::rotl(k3, 17); k3 *= C4; h3 ^= k3;
    h3 = std::rotl(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35;
    k4 *= C4; k4 = std::rotl(k4, 18); k4 *= C1; h4 ^= k4;
    h4 = std::rotl(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17;
  }
  std::array<std::uint32_t, 4> k{};
  const std::size_t tail = blocks * 16;
  for (std::size_t i = 0; i < data.size() - tail; ++i) {
    k[i / 4] ^= std::uint32_t{data[tail + i]} << (8 * (i % 4));
  }
  const std::size_t rem = data.size() - tail;
  if (rem > 12) { k[3] *= C4; k[3] = std::rotl(k[3], 18); k[3] *= C1; h4 ^= k[3]; }
  if (rem > 8) { k[2] *= C3; k[2] = std::rotl(k[2], 17); k[2] *= C4; h3 ^= k[2]; }
  if (rem > 4) { k[1] *= C2; k[1] = std::rotl(k[1], 16); k[1] *= C3; h2 ^= k[1]; }
  if (rem > 0) { k[0] *= C1; k[0] = std::rotl(k[0], 15); k[0] *= C2; h1 ^= k[0]; }
  const auto len = static_cast<std::uint32_t>(data.size());
  h1 ^= len; h2 ^= len; h3 ^= len; h4 ^= len;
  h1 += h2; h1 += h3; h1 += h4;
  h2 += h1; h3 += h1; h4 += h1;
  h1 = fmix(h1); h2 = fmix(h2); h3 = fmix(h3); h4 = fmix(h4);
  h1 += h2; h1 += h3; h1 += h4;
  h2 += h1; h3 += h1; h4 += h1;
  return {h1, h2, h3, h4};
}

}  // namespace

std::string limit_variation_postscript_name(const std::string& prefix, const std::string& candidate) {
  if (candidate.size() <= 126) return candidate;
  // The hash covers the candidate and its terminating zero byte.
  std::vector<std::uint8_t> bytes(candidate.begin(), candidate.end());
  bytes.push_back(0);
  std::string out = prefix + "-";
  for (std::uint32_t h : murmur3_x86_128(bytes, 123456789)) out += hex32(h);
  return out + "...";
}

}  // namespace gastrel::tt
