// The OpenType item variation store: regions and per-item delta rows, and
// the delta of one item at a normalised location.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"

namespace gastrel::tt {

struct RegionAxis {
  std::int32_t start;
  std::int32_t peak;
  std::int32_t end;
};

using VariationRegion = std::vector<RegionAxis>;

struct ItemVariationData {
  std::vector<std::uint16_t> region_indexes;
  // itemCount rows, a view into the store's one copy of its table.
  Bytes delta_bytes;
  std::uint16_t item_count = 0;
  std::uint16_t word_count = 0;
  bool long_words = false;
};

struct ItemVariationStore {
  std::vector<VariationRegion> regions;
  std::vector<ItemVariationData> data;
  std::uint64_t axis_count = 0;
  // The table copy the delta rows point into; shared by copies of the store.
  std::shared_ptr<const std::vector<std::uint8_t>> storage;

  static FontResult<ItemVariationStore> parse(Bytes table, std::size_t offset, std::uint64_t axis_count);
  // Delta in font units; 0 for bad indexes or too few coordinates.
  std::int32_t item_delta(std::uint16_t outer, std::uint16_t inner,
                          std::span<const std::int16_t> coords) const;
};

// The scalar (16.16) of one region at 2.14 coordinates.
std::int32_t region_scalar(const VariationRegion& region, std::span<const std::int16_t> coords);

FontResult<std::uint16_t> read_u16(Bytes table, std::size_t offset);
FontResult<std::int16_t> read_i16(Bytes table, std::size_t offset);

}  // namespace gastrel::tt
