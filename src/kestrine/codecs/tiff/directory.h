// Classic TIFF structure: the 8-byte header, one image file directory with
// typed access to integer tag values, and the walk along the directory chain.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::tiff {

using Span = std::span<const std::uint8_t>;

// Field types that carry integers.
inline constexpr std::uint16_t TYPE_BYTE = 1;
inline constexpr std::uint16_t TYPE_SHORT = 3;
inline constexpr std::uint16_t TYPE_LONG = 4;

inline constexpr bool is_integer_type(std::uint16_t t) {
  return t == TYPE_BYTE || t == TYPE_SHORT || t == TYPE_LONG;
}

// Reads of the file's byte order; callers check the bounds.
std::uint16_t read_u16(const std::uint8_t* p, bool big_endian);
std::uint32_t read_u32(const std::uint8_t* p, bool big_endian);

struct Header {
  bool big_endian = false;
  std::uint32_t first_offset = 0;
};

CodecResult<Header> parse_header(Span file);

struct TagType {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
};

// One integer-typed entry whose values can be read back.
struct Entry {
  std::uint64_t count = 0;
  std::uint64_t position = 0;
  std::uint64_t inline_position = 0;
  std::uint64_t byte_size = 0;
  std::uint16_t tag = 0;
  std::uint8_t value_class = 0;  // 0 BYTE, 1 SHORT, 2 LONG
};

struct Directory {
  std::vector<TagType> tag_types;
  std::vector<Entry> entries;
  std::vector<MetadataEntry> metadata;
  std::vector<OpaqueBlock> other_tags;
  Span file;
  std::uint64_t next_offset = 0;
  std::uint64_t end = 0;  // offset + 2 + 12 n + 4, saturating
  bool big_endian = false;

  static CodecResult<Directory> parse(Span file, std::uint64_t offset, bool big_endian);

  // The values of the first record with the tag, widened.
  std::optional<std::vector<std::uint64_t>> values(std::uint16_t tag) const;
  std::optional<std::uint64_t> one(std::uint16_t tag) const;
  std::uint64_t one_or(std::uint16_t tag, std::uint64_t fallback) const;
  // The field type of the first entry with the tag, in directory order.
  std::optional<std::uint16_t> first_type(std::uint16_t tag) const;
  bool has_record(std::uint16_t tag) const;
};

struct DirectoryCount {
  std::uint32_t count = 0;
  bool clean = true;
};

DirectoryCount count_directories(Span file, std::uint64_t first_offset, bool big_endian);

}  // namespace kestrine::codecs::tiff
