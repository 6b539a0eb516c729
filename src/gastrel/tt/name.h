// The 'name' table and the names a face reports from it: family, style and
// PostScript name, plus the pieces of variation PostScript names.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"

namespace gastrel::tt {

// A record's string bytes are a view into the table copy its NameTable owns.
struct NameRecord {
  Bytes bytes;
  std::uint16_t platformID = 0;
  std::uint16_t encodingID = 0;
  std::uint16_t languageID = 0;
  std::uint16_t nameID = 0;
};

struct NameTable {
  std::string family = "Unknown";
  std::string style = "Regular";
  std::vector<NameRecord> records;
  // Format 1: each tag's UTF-16BE bytes, empty when unreadable.
  std::vector<Bytes> language_tags;
  std::optional<std::string> postscript_name;
  std::uint16_t format = 0;
  // The one copy of the table that records and language tags point into;
  // copies of the table share it.
  std::shared_ptr<const std::vector<std::uint8_t>> storage;
};

FontResult<NameTable> parse_name(Bytes table);

// The name's Windows (3, 0|1) record, first or last US English one, else its
// Macintosh (1, 0) record, first or last English one, keeping only the bytes
// `keep` accepts; nullopt when nothing is kept.
std::optional<std::string> filtered_name_from_records(const std::vector<NameRecord>& records,
                                                     std::uint16_t name_id, bool (*keep)(std::uint8_t));

std::optional<std::string> name_string_from_records(const std::vector<NameRecord>& records,
                                                    std::uint16_t name_id);
// Printable ASCII from UTF-16BE; other units become "?", a zero unit ends the text.
std::string decode_utf16be_bytes(Bytes bytes);

// The WWS flag picks the typographic names (16, 17) over the WWS ones (21, 22).
std::optional<std::string> selected_family_name_from_records(const std::vector<NameRecord>& records,
                                                             bool wws);
std::optional<std::string> selected_subfamily_name_from_records(const std::vector<NameRecord>& records,
                                                                bool wws);
std::string family_name(const std::vector<NameRecord>& records, bool wws);
std::string subfamily_name(const std::vector<NameRecord>& records, bool wws);

// A 16.16 coordinate as variation PostScript names write it ("87.5", "-.5").
std::string variation_coordinate_text(std::int32_t v);
// Candidates longer than 126 bytes become prefix + "-" + a hash + "...".
std::string limit_variation_postscript_name(const std::string& prefix, const std::string& candidate);

}  // namespace gastrel::tt
