#include "gastrel/tt/directory.h"

#include <string>

#include "common/alloc.h"

namespace gastrel::tt {

namespace {

constexpr std::uint32_t TTCF = make_tag("ttcf");
constexpr std::uint32_t OTTO = make_tag("OTTO");

std::string face_range_error(std::size_t face_index, std::uint64_t count) {
  return "face index " + std::to_string(face_index) + " out of range for " +
         std::to_string(count) + " face(s)";
}

}  // namespace

FontResult<std::vector<TableRecord>> parse_table_directory_at(Bytes data, std::size_t position) {
  if (position > data.size()) return std::unexpected(FontError::invalid_truetype("font offset out of range"));
  if (!fits(data, position, 12)) {
    return std::unexpected(
        FontError::invalid_truetype("data too short for offset table (need 12 bytes)"));
  }
  const std::uint32_t version = be32_at(data, position);
  if (version != 0x00010000 && version != OTTO) {
    return std::unexpected(FontError::invalid_truetype("unknown sfVersion: 0x" + hex32(version)));
  }
  const std::uint16_t num_tables = be16_at(data, position + 4);
  if (num_tables == 0) return std::unexpected(FontError(FontError::Kind::SfntNoTables));
  if (!fits(data, position, 12 + 16 * std::uint64_t{num_tables})) {
    return std::unexpected(FontError::invalid_truetype(
        "data too short for " + std::to_string(num_tables) + " table records"));
  }
  std::vector<TableRecord> records;
  if (!common::try_reserve(records, num_tables)) return std::unexpected(FontError::array_too_large());
  for (std::size_t i = 0; i < num_tables; ++i) {
    const std::size_t r = position + 12 + 16 * i;
    records.push_back({be32_at(data, r), be32_at(data, r + 8), be32_at(data, r + 12)});
  }
  return records;
}

FontResult<std::uint64_t> resolve_face_index(Bytes data, std::size_t face_index) {
  if (data.size() < 4) return std::unexpected(FontError::invalid_truetype("data too short for SFNT header"));
  if (be32_at(data, 0) == TTCF) {
    if (data.size() < 12) {
      return std::unexpected(FontError::invalid_truetype("TTC header too short (need 12 bytes)"));
    }
    const std::uint32_t num_fonts = be32_at(data, 8);
    if (!fits(data, 12, 4 * std::uint64_t{num_fonts})) return std::unexpected(FontError::array_too_large());
    if (face_index >= num_fonts) {
      return std::unexpected(FontError::invalid_truetype(face_range_error(face_index, num_fonts)));
    }
    return std::uint64_t{be32_at(data, 12 + 4 * face_index)};
  }
  if (auto dir = parse_table_directory_at(data, 0); !dir) return std::unexpected(std::move(dir.error()));
  if (face_index != 0) return std::unexpected(FontError::invalid_truetype(face_range_error(face_index, 1)));
  return std::uint64_t{0};
}

const TableRecord* find_table(const std::vector<TableRecord>& records, std::uint32_t tag) {
  for (const auto& r : records) {
    if (r.tag == tag) return &r;
  }
  return nullptr;
}

}  // namespace gastrel::tt
