#include "kestrine/codecs/tiff/directory.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "common/checked.h"
#include "common/format.h"
#include "kestrine/codecs/byte_order.h"

namespace kestrine::codecs::tiff {

namespace {

using common::saturating_add;

constexpr std::array<std::uint16_t, 18> STRUCTURAL = {256, 257, 258, 259, 262, 273, 277, 278, 279,
                                                      284, 317, 320, 322, 323, 324, 325, 338, 339};
constexpr std::array<std::uint16_t, 6> METADATA = {270, 305, 306, 315, 33432, 34675};

constexpr std::uint64_t type_size(std::uint16_t type) {
  constexpr std::array<std::uint8_t, 13> SIZES = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < SIZES.size() ? SIZES[type] : 0;
}

bool contains(std::span<const std::uint16_t> list, std::uint16_t tag) {
  return std::find(list.begin(), list.end(), tag) != list.end();
}

// The type rules of the tags whose type decides how the image is read.
CodecResult<void> check_field_type(std::uint16_t tag, std::uint16_t type) {
  const char* what = nullptr;
  switch (tag) {
    case 256: what = "width"; break;
    case 257: what = "height"; break;
    case 322: what = "tile width"; break;
    case 323: what = "tile height"; break;
    default: break;
  }
  if (what) {
    if (type == TYPE_SHORT || type == TYPE_LONG) return {};
    return std::unexpected(
        CodecError::dimensions(common::format("TIFF {} has an invalid field type", what)));
  }
  if (contains(std::array<std::uint16_t, 6>{258, 259, 262, 277, 320, 339}, tag) &&
      !is_integer_type(type))
    return std::unexpected(CodecError::malformed(
        common::format("TIFF tag {} has unsupported field type {}", tag, type)));
  return {};
}

}  // namespace

std::uint16_t read_u16(const std::uint8_t* p, bool big_endian) {
  return big_endian ? be16(p) : le16(p);
}
std::uint32_t read_u32(const std::uint8_t* p, bool big_endian) {
  return big_endian ? be32(p) : le32(p);
}

CodecResult<Header> parse_header(Span file) {
  if (file.size() < 2)
    return std::unexpected(CodecError::need_more_data("TIFF byte-order marker is truncated", 2));
  if (file[0] != file[1] || (file[0] != 'I' && file[0] != 'M'))
    return std::unexpected(CodecError::malformed("TIFF byte-order marker is invalid"));
  if (file.size() < 4) return std::unexpected(CodecError::need_more_data("TIFF magic is truncated", 4));
  const bool big = file[0] == 'M';
  if (read_u16(file.data() + 2, big) == 43)
    return std::unexpected(CodecError::malformed("TIFF BigTIFF directory layout is unsupported"));
  const bool magic = (file[2] == 0x2A && file[3] == 0) || (file[2] == 0 && file[3] == 0x2A);
  if (!magic) return std::unexpected(CodecError::malformed("TIFF magic is invalid"));
  if (file.size() < 8)
    return std::unexpected(CodecError::need_more_data("TIFF directory offset is truncated", 8));
  return Header{big, read_u32(file.data() + 4, big)};
}

CodecResult<Directory> Directory::parse(Span file, std::uint64_t offset, bool big_endian) {
  const auto count_end = common::checked_add<std::uint64_t>(offset, 2);
  if (!count_end)
    return std::unexpected(CodecError::dimensions("TIFF directory entry-count range overflows"));
  if (*count_end > file.size())
    return std::unexpected(CodecError::need_more_data("TIFF directory entry count is truncated", *count_end));
  const std::uint16_t n = read_u16(file.data() + offset, big_endian);
  if (n > 4096) return std::unexpected(CodecError::malformed("TIFF directory contains too many entries"));

  Directory d;
  d.file = file;
  d.big_endian = big_endian;
  d.tag_types.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t e = saturating_add<std::uint64_t>(*count_end, 12 * i);
    const std::uint64_t e_end = saturating_add<std::uint64_t>(e, 12);
    if (e_end > file.size())
      return std::unexpected(CodecError::need_more_data("TIFF directory entry is truncated", e_end));
    const std::uint8_t* p = file.data() + e;
    const std::uint16_t tag = read_u16(p, big_endian);
    const std::uint16_t type = read_u16(p + 2, big_endian);
    if (auto ok = check_field_type(tag, type); !ok) return std::unexpected(std::move(ok.error()));
    d.tag_types.push_back({tag, type});
    const std::uint64_t size = type_size(type);
    if (size == 0) continue;
    const std::uint64_t count = read_u32(p + 4, big_endian);
    const std::uint64_t bytes = count * size;  // both below 2^32: no overflow
    const std::uint64_t position = bytes <= 4 ? e + 8 : read_u32(p + 8, big_endian);
    const std::uint64_t value_end = saturating_add(position, bytes);
    if (value_end > file.size())
      return std::unexpected(CodecError::need_more_data("TIFF directory value is out of bounds", value_end));
    const bool integer = is_integer_type(type);
    const bool structural = contains(STRUCTURAL, tag);
    if (!structural) {
      const auto raw = file.subspan(position, bytes);
      Bytes key(p, p + 2);
      if (contains(METADATA, tag))
        d.metadata.push_back({std::move(key), Bytes(raw.begin(), raw.end())});
      else
        d.other_tags.push_back({std::move(key), Bytes(raw.begin(), raw.end()), 1});
    }
    if (integer) {
      const std::uint8_t cls = type == TYPE_BYTE ? 0 : type == TYPE_SHORT ? 1 : 2;
      d.entries.push_back({count, position, e + 8, bytes, tag, cls});
    }
  }
  const std::uint64_t next_at = saturating_add<std::uint64_t>(*count_end, 12 * std::uint64_t{n});
  d.end = saturating_add<std::uint64_t>(next_at, 4);
  if (d.end > file.size())
    return std::unexpected(CodecError::need_more_data("TIFF next-directory offset is truncated", d.end));
  d.next_offset = read_u32(file.data() + next_at, big_endian);
  return d;
}

std::optional<std::vector<std::uint64_t>> Directory::values(std::uint16_t tag) const {
  for (const Entry& e : entries) {
    if (e.tag != tag) continue;
    std::vector<std::uint64_t> out;
    out.reserve(e.count);
    const std::uint8_t* p = file.data() + e.position;
    for (std::uint64_t i = 0; i < e.count; ++i) {
      switch (e.value_class) {
        case 0: out.push_back(p[i]); break;
        case 1: out.push_back(read_u16(p + 2 * i, big_endian)); break;
        default: out.push_back(read_u32(p + 4 * i, big_endian)); break;
      }
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Directory::one(std::uint16_t tag) const {
  for (const Entry& e : entries) {
    if (e.tag != tag) continue;
    if (e.count == 0) return std::nullopt;
    const std::uint8_t* p = file.data() + e.position;
    switch (e.value_class) {
      case 0: return p[0];
      case 1: return read_u16(p, big_endian);
      default: return read_u32(p, big_endian);
    }
  }
  return std::nullopt;
}

std::uint64_t Directory::one_or(std::uint16_t tag, std::uint64_t fallback) const {
  return one(tag).value_or(fallback);
}

std::optional<std::uint16_t> Directory::first_type(std::uint16_t tag) const {
  for (const TagType& t : tag_types)
    if (t.tag == tag) return t.type;
  return std::nullopt;
}

bool Directory::has_record(std::uint16_t tag) const {
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.tag == tag; });
}

DirectoryCount count_directories(Span file, std::uint64_t first_offset, bool big_endian) {
  DirectoryCount c;
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t offset = first_offset;
  while (offset != 0) {
    if (!visited.insert(offset).second) break;
    c.count = saturating_add<std::uint32_t>(c.count, 1);
    auto d = Directory::parse(file, offset, big_endian);
    if (!d) {
      c.clean = false;
      break;
    }
    offset = d->next_offset;
  }
  return c;
}

}  // namespace kestrine::codecs::tiff
