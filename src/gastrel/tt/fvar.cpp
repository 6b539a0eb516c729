#include "gastrel/tt/fvar.h"

#include <algorithm>
#include <cstdlib>

namespace gastrel::tt {

namespace {

std::unexpected<FontError> fail(const char* text) { return std::unexpected(FontError::invalid_truetype(text)); }

}  // namespace

FontResult<FvarTable> parse_fvar(Bytes t) {
  if (t.size() < 20) return fail("fvar table too short (need 20 bytes)");
  if (be32_at(t, 0) != 0x00010000) return fail("unsupported fvar version");
  const std::uint16_t axis_count = be16_at(t, 8);
  if (axis_count == 0 || axis_count >= 0x3FFF) return fail("invalid fvar axis count");
  if (be16_at(t, 10) != 20) return fail("invalid fvar axis size");
  const std::uint16_t instance_size = be16_at(t, 14);
  const std::uint32_t plain = 4u * axis_count + 4;
  if (instance_size != plain && instance_size != plain + 2) return fail("invalid fvar instance size");
  const std::uint16_t instance_count = be16_at(t, 12);
  if (instance_count >= 0x7F00) return fail("invalid fvar instance count");
  const std::uint64_t axes_at = be16_at(t, 4);
  const std::uint64_t instances_at = axes_at + 20ull * axis_count;
  if (instances_at + std::uint64_t{instance_size} * instance_count > t.size()) {
    return fail("fvar instance array too short");
  }
  // Counts are bounded by the bytes checked above.
  FvarTable fvar;
  fvar.axis_count = axis_count;
  fvar.instance_count = instance_count;
  fvar.axes.resize(axis_count);
  for (std::size_t i = 0; i < axis_count; ++i) {
    const std::size_t p = axes_at + 20 * i;
    auto& a = fvar.axes[i];
    a.tag = be32_at(t, p);
    a.min_value = static_cast<std::int32_t>(be32_at(t, p + 4));
    a.default_value = static_cast<std::int32_t>(be32_at(t, p + 8));
    a.max_value = static_cast<std::int32_t>(be32_at(t, p + 12));
    a.flags = be16_at(t, p + 16);
    a.name_id = be16_at(t, p + 18);
  }
  fvar.instances.resize(instance_count);
  for (std::size_t i = 0; i < instance_count; ++i) {
    const std::size_t p = instances_at + std::size_t{instance_size} * i;
    auto& inst = fvar.instances[i];
    inst.subfamily_name_id = be16_at(t, p);
    inst.coordinates.resize(axis_count);
    for (std::size_t k = 0; k < axis_count; ++k) {
      inst.coordinates[k] = static_cast<std::int32_t>(be32_at(t, p + 4 + 4 * k));
    }
    if (instance_size == plain + 2) {
      const std::uint16_t id = be16_at(t, p + plain);
      if (id != 0xFFFF) inst.postscript_name_id = id;
    }
  }
  return fvar;
}

FontResult<AvarTable> parse_avar(Bytes t, std::uint16_t axis_count) {
  if (t.size() < 8) return fail("avar table too short");
  const std::uint32_t version = be32_at(t, 0);
  if (version != 0x00010000 && version != 0x00020000) return fail("unsupported avar version");
  if (be32_at(t, 4) != axis_count) return fail("avar and fvar axis counts differ");
  AvarTable avar;
  avar.maps.resize(axis_count);
  std::size_t pos = 8;
  for (auto& map : avar.maps) {
    if (!fits(t, pos, 2)) return fail("avar u16 out of range");
    const std::size_t count = be16_at(t, pos);
    pos += 2;
    if (!fits(t, pos, 4 * count)) return fail("avar segment map truncated");
    map.resize(count);
    for (auto& [from, to] : map) {
      from = be16s_at(t, pos) * 4;
      to = be16s_at(t, pos + 2) * 4;
      pos += 4;
    }
  }
  return avar;
}

std::optional<std::int32_t> segment_map_lookup(const SegmentMap& map, std::int32_t c) {
  if (map.size() < 2) return std::nullopt;
  std::size_t j = 1;
  while (j < map.size() && !(c < map[j].first)) ++j;
  if (j == map.size()) return std::nullopt;
  const std::int64_t d = std::int64_t{map[j].first} - map[j - 1].first;
  const std::int64_t e = std::int64_t{map[j].second} - map[j - 1].second;
  const std::int64_t f = std::int64_t{c} - map[j - 1].first;
  std::uint64_t q = 0x7FFFFFFF;
  if (d != 0) {
    // |f × e| fits: both come from 16-bit file values times 4.
    q = (static_cast<std::uint64_t>(std::llabs(f * e)) + static_cast<std::uint64_t>(std::llabs(d)) / 2) /
        static_cast<std::uint64_t>(std::llabs(d));
  }
  const bool negative = ((f < 0) != (e < 0)) != (d < 0);
  const std::uint32_t base = static_cast<std::uint32_t>(map[j - 1].second);
  const std::uint32_t qq = static_cast<std::uint32_t>(q);
  return static_cast<std::int32_t>(negative ? base - qq : base + qq);
}

void AvarTable::map_normalized(std::span<std::int16_t> coords) const {
  const std::size_t n = std::min(maps.size(), coords.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = segment_map_lookup(maps[i], std::int32_t{coords[i]} * 4);
    if (!r) continue;
    // Floor division by 4 keeps the sign.
    coords[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(*r >> 2, -32768, 32767));
  }
}

}  // namespace gastrel::tt
