#include "gastrel/tt/varstore.h"

#include <algorithm>

#include "common/alloc.h"

namespace gastrel::tt {

namespace {

FontResult<std::uint32_t> read_u32(Bytes t, std::size_t o) {
  if (!fits(t, o, 4)) return std::unexpected(FontError::invalid_truetype("u32 out of range"));
  return be32_at(t, o);
}

std::int32_t row_delta(const ItemVariationData& d, std::size_t row, std::size_t k) {
  const std::size_t n = d.region_indexes.size();
  const std::size_t wc = d.word_count;
  const std::size_t row_size = d.long_words ? (n + wc) * 2 : n + wc;
  const std::size_t big = d.long_words ? 4 : 2;
  const std::size_t small = d.long_words ? 2 : 1;
  const std::size_t pos = row * row_size + (k < wc ? k * big : wc * big + (k - wc) * small);
  const std::size_t size = k < wc ? big : small;
  if (!fits(d.delta_bytes, pos, size)) return 0;
  switch (size) {
    case 4: return static_cast<std::int32_t>(be32_at(d.delta_bytes, pos));
    case 2: return be16s_at(d.delta_bytes, pos);
    default: return static_cast<std::int8_t>(d.delta_bytes[pos]);
  }
}

}  // namespace

FontResult<std::uint16_t> read_u16(Bytes t, std::size_t o) {
  if (!fits(t, o, 2)) return std::unexpected(FontError::invalid_truetype("u16 out of range"));
  return be16_at(t, o);
}

FontResult<std::int16_t> read_i16(Bytes t, std::size_t o) {
  if (!fits(t, o, 2)) return std::unexpected(FontError::invalid_truetype("i16 out of range"));
  return be16s_at(t, o);
}

FontResult<ItemVariationStore> ItemVariationStore::parse(Bytes t, std::size_t o, std::uint64_t axis_count) {
  const auto fail = [](const char* text) { return std::unexpected(FontError::invalid_truetype(text)); };
  auto format = read_u16(t, o);
  if (!format) return std::unexpected(format.error());
  if (*format != 1) return fail("unsupported item variation store format");
  auto region_list = read_u32(t, o + 2);
  if (!region_list) return std::unexpected(region_list.error());
  auto data_count = read_u16(t, o + 6);
  if (!data_count) return std::unexpected(data_count.error());
  if (*data_count == 0) return fail("item variation store has no varData");
  if (!fits(t, o + 8, std::size_t{4} * *data_count)) return fail("u32 out of range");

  const std::uint64_t list = std::uint64_t{o} + *region_list;
  auto list_axes = read_u16(t, list);
  if (!list_axes) return std::unexpected(list_axes.error());
  auto region_count = read_u16(t, list + 2);
  if (!region_count) return std::unexpected(region_count.error());
  if (*list_axes != axis_count) return fail("item variation store axis count mismatch");
  if (*region_count >= 0x8000) return fail("item variation store has too many regions");
  // Both counts are 16-bit, so the product cannot overflow; the bytes bound it.
  const std::uint64_t triples = std::uint64_t{*region_count} * *list_axes;
  if (!fits(t, list + 4, triples * 6)) return fail("i16 out of range");

  ItemVariationStore store;
  store.axis_count = axis_count;
  auto copy = std::make_shared<std::vector<std::uint8_t>>(t.begin(), t.end());
  const Bytes own(*copy);
  store.storage = std::move(copy);
  store.regions.resize(*region_count);
  std::size_t pos = list + 4;
  for (auto& region : store.regions) {
    region.resize(*list_axes);
    for (auto& axis : region) {
      axis.start = be16s_at(t, pos) * 4;
      axis.peak = be16s_at(t, pos + 2) * 4;
      axis.end = be16s_at(t, pos + 4) * 4;
      if (axis.peak < axis.start || axis.peak > axis.end || (axis.start < 0 && axis.end > 0)) axis.peak = 0;
      pos += 6;
    }
  }
  store.data.resize(*data_count);
  for (std::size_t i = 0; i < *data_count; ++i) {
    const std::uint64_t at = std::uint64_t{o} + be32_at(t, o + 8 + 4 * i);
    if (!fits(t, at, 6)) return fail("u16 out of range");
    auto& d = store.data[i];
    d.item_count = be16_at(t, at);
    const std::uint16_t word_delta = be16_at(t, at + 2);
    const std::uint16_t index_count = be16_at(t, at + 4);
    d.word_count = word_delta & 0x7FFF;
    d.long_words = (word_delta & 0x8000) != 0;
    if (d.word_count > index_count || index_count > *region_count) {
      return fail("invalid item variation delta counts");
    }
    if (!fits(t, at + 6, std::size_t{2} * index_count)) return fail("u16 out of range");
    d.region_indexes.resize(index_count);
    for (std::size_t k = 0; k < index_count; ++k) {
      d.region_indexes[k] = be16_at(t, at + 6 + 2 * k);
      if (d.region_indexes[k] >= *region_count) return fail("item variation region index out of range");
    }
    const std::uint64_t row = d.long_words ? (std::uint64_t{index_count} + d.word_count) * 2
                                           : std::uint64_t{index_count} + d.word_count;
    const std::uint64_t bytes = row * d.item_count;
    if (bytes >= (std::uint64_t{1} << 31)) return std::unexpected(FontError::array_too_large());
    const std::uint64_t start = at + 6 + 2 * index_count;
    if (!fits(t, start, bytes)) return fail("item variation delta set truncated");
    d.delta_bytes = own.subspan(start, bytes);
  }
  return store;
}

std::int32_t region_scalar(const VariationRegion& region, std::span<const std::int16_t> coords) {
  std::int64_t s = 0x10000;
  const std::size_t axes = std::min(region.size(), coords.size());
  for (std::size_t a = 0; a < axes && s != 0; ++a) {
    const auto& r = region[a];
    const std::int64_t v = std::int64_t{coords[a]} * 4;
    if (r.peak == 0 || v == r.peak) continue;
    if (v <= r.start || v >= r.end) {
      s = 0;
    } else if (v < r.peak) {
      const std::int64_t span = std::int64_t{r.peak} - r.start;
      s = (s * (v - r.start) + span / 2) / span;
    } else {
      const std::int64_t span = std::int64_t{r.end} - r.peak;
      s = (s * (r.end - v) + span / 2) / span;
    }
  }
  return static_cast<std::int32_t>(s);
}

std::int32_t ItemVariationStore::item_delta(std::uint16_t outer, std::uint16_t inner,
                                            std::span<const std::int16_t> coords) const {
  if ((outer == 0xFFFF && inner == 0xFFFF) || outer >= data.size()) return 0;
  const auto& d = data[outer];
  if (inner >= d.item_count || d.region_indexes.empty() || coords.size() < axis_count) return 0;
  std::int64_t sum = 0;
  for (std::size_t k = 0; k < d.region_indexes.size(); ++k) {
    const auto& region = regions[d.region_indexes[k]];
    const std::int64_t s = region_scalar(region, coords);
    sum += s * row_delta(d, inner, k);
  }
  return static_cast<std::int32_t>((sum + 0x8000) >> 16);
}

}  // namespace gastrel::tt
