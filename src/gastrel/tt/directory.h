// The sfnt offset table of one face and the face offsets of a collection.
#pragma once
#include <cstdint>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"

namespace gastrel::tt {

// One table record; offsets count from the start of the whole file.
struct TableRecord {
  std::uint32_t tag;
  std::uint32_t offset;
  std::uint32_t length;
  bool operator==(const TableRecord&) const = default;
};

// A tag built big-endian from its four characters: tag("head") == 0x68656164.
constexpr std::uint32_t make_tag(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// The table records of the offset table at position, in file order; not empty.
FontResult<std::vector<TableRecord>> parse_table_directory_at(Bytes data, std::size_t position);

// The position of the chosen face's offset table; a plain sfnt is a one-face file.
FontResult<std::uint64_t> resolve_face_index(Bytes data, std::size_t face_index);

// The first record with the tag, if any.
const TableRecord* find_table(const std::vector<TableRecord>& records, std::uint32_t tag);

}  // namespace gastrel::tt
