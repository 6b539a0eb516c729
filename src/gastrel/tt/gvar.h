// Glyph variations: per-glyph tuples of packed point numbers and deltas,
// their scalars at a normalised location, and the interpolation of the
// points a tuple leaves untouched.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"

namespace gastrel::tt {

struct FixedPoint {
  std::int32_t x;
  std::int32_t y;
  bool operator==(const FixedPoint&) const = default;
};

struct GvarTable {
  std::vector<std::vector<std::int16_t>> shared_tuples;
  std::vector<std::uint32_t> glyph_offsets;  // glyphCount + 1, relative to data_start
  std::vector<std::uint8_t> data;
  std::uint16_t axis_count = 0;
  std::uint32_t data_start = 0;

  // Deltas (16.16 font units) for point_count points, or nullopt when the
  // glyph has no variation data. Unvaried points, when given, enable the
  // interpolation of untouched points.
  FontResult<std::optional<std::vector<FixedPoint>>> glyph_deltas_fixed_inner(
      std::uint16_t glyph, std::size_t point_count, std::span<const std::int32_t> coords,
      const std::vector<FixedPoint>* unvaried, std::span<const std::uint16_t> contour_ends) const;
};

FontResult<GvarTable> parse_gvar(Bytes table, std::uint16_t glyph_count);

FontResult<std::vector<std::int16_t>> read_tuple(Bytes data, std::size_t offset, std::uint16_t axis_count);

struct PointNumbers {
  std::vector<std::size_t> points;
  std::size_t consumed;
};
FontResult<PointNumbers> read_point_numbers(Bytes data, std::size_t point_count);

struct PackedDeltas {
  std::vector<std::int32_t> deltas;
  std::size_t consumed;
};
FontResult<PackedDeltas> read_packed_deltas(Bytes data, std::size_t count);

void interpolate_gvar_deltas(std::vector<FixedPoint>& deltas, const std::vector<std::uint8_t>& touched,
                             const std::vector<FixedPoint>& unvaried, std::span<const std::uint16_t> contour_ends);

void interpolate_gvar_segment(std::vector<FixedPoint>& deltas, std::size_t usable,
                              const std::vector<FixedPoint>& unvaried, std::size_t first, std::size_t last,
                              std::size_t ref1, std::size_t ref2);

}  // namespace gastrel::tt
