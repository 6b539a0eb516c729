// The 'fvar' axes and named instances and the 'avar' segment maps.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"

namespace gastrel::tt {

struct FvarAxis {
  std::uint32_t tag = 0;
  std::int32_t min_value = 0;
  std::int32_t default_value = 0;
  std::int32_t max_value = 0;
  std::uint16_t flags = 0;
  std::uint16_t name_id = 0;
};

struct FvarInstance {
  std::vector<std::int32_t> coordinates;
  std::optional<std::uint16_t> postscript_name_id;
  std::uint16_t subfamily_name_id = 0;
};

struct FvarTable {
  std::vector<FvarAxis> axes;
  std::vector<FvarInstance> instances;
  std::uint16_t axis_count = 0;
  std::uint16_t instance_count = 0;
};

// (from, to) pairs in 16.16.
using SegmentMap = std::vector<std::pair<std::int32_t, std::int32_t>>;

struct AvarTable {
  std::vector<SegmentMap> maps;

  // Maps 2.14 coordinates in place, axis by axis.
  void map_normalized(std::span<std::int16_t> coords) const;
};

FontResult<FvarTable> parse_fvar(Bytes table);
FontResult<AvarTable> parse_avar(Bytes table, std::uint16_t axis_count);

// The segment-map lookup of a 16.16 value; nullopt when no segment holds it.
std::optional<std::int32_t> segment_map_lookup(const SegmentMap& map, std::int32_t c);

}  // namespace gastrel::tt
