#include "gastrel/tt/small_tables.h"

#include <algorithm>

namespace gastrel::tt {

FontResult<HeadTable> parse_head(Bytes t) {
  if (t.size() < 54) return std::unexpected(FontError::invalid_truetype("head table too short (need 54 bytes)"));
  HeadTable h;
  read_head_fields(t, h);
  if (h.units_per_em < 16 || h.units_per_em > 16384) {
    return std::unexpected(FontError::invalid_table("head: units_per_em " + std::to_string(h.units_per_em) +
                                                    " is outside 16..=16384"));
  }
  return h;
}

std::optional<GaspTable> parse_gasp(Bytes t) {
  if (t.size() < 4) return std::nullopt;
  GaspTable g;
  g.version = be16_at(t, 0);
  if (g.version > 1) return std::nullopt;
  const std::size_t n = be16_at(t, 2);
  if (!fits(t, 4, 4 * n)) return std::nullopt;
  g.ranges.resize(n);
  for (std::size_t i = 0; i < n; ++i) g.ranges[i] = {be16_at(t, 4 + 4 * i), be16_at(t, 6 + 4 * i)};
  return g;
}

LongVerMetric VmtxTable::get(std::size_t glyph) const {
  LongVerMetric m{0, 0};
  const auto& lm = long_metrics;
  if (!lm.empty()) m.advance_height = glyph < lm.size() ? lm[glyph].advance_height : lm.back().advance_height;
  if (glyph < lm.size()) {
    m.tsb = lm[glyph].tsb;
  } else if (glyph - lm.size() < top_side_bearings.size()) {
    m.tsb = top_side_bearings[glyph - lm.size()];
  }
  return m;
}

VmtxTable parse_vmtx(Bytes t, std::uint16_t num_long, std::uint16_t g) {
  VmtxTable v;
  if (num_long == 0 || num_long > g || t.size() < 4u * num_long + 2u * (g - num_long)) return v;
  v.long_metrics.resize(num_long);
  for (std::size_t i = 0; i < num_long; ++i) v.long_metrics[i] = {be16_at(t, 4 * i), be16s_at(t, 4 * i + 2)};
  v.top_side_bearings.resize(g - num_long);
  for (std::size_t i = 0; i < v.top_side_bearings.size(); ++i) {
    v.top_side_bearings[i] = be16s_at(t, 4 * num_long + 2 * i);
  }
  return v;
}

std::optional<HdmxTable> parse_hdmx(Bytes t, std::uint16_t g) {
  if (t.size() < 8) return std::nullopt;
  const std::uint16_t count = be16_at(t, 2);
  if (count == 0 || count > 255) return std::nullopt;
  std::uint32_t size = be32_at(t, 4);
  if (size >= 0xFFFF0000u) size &= 0xFFFF;
  if (size != ((std::uint32_t{g} + 5) & ~3u)) return std::nullopt;
  HdmxTable h;
  for (std::size_t k = 0; k < count && 8 + (k + 1) * size <= t.size(); ++k) {
    const std::size_t at = 8 + k * size;
    h.records.push_back({t[at], std::vector<std::uint8_t>(t.begin() + at + 2, t.begin() + at + 2 + g)});
  }
  std::stable_sort(h.records.begin(), h.records.end(),
                   [](const HdmxRecord& a, const HdmxRecord& b) { return a.ppem < b.ppem; });
  return h;
}

std::optional<std::vector<KernPair>> parse_kern(Bytes t) {
  if (t.size() < 4) return std::nullopt;
  std::vector<KernPair> pairs;
  const std::size_t tables = std::min<std::size_t>(be16_at(t, 2), 32);
  std::size_t pos = 4;
  for (std::size_t i = 0; i < tables && fits(t, pos, 6); ++i) {
    const std::size_t length = be16_at(t, pos + 2);
    if (length < 15) break;
    const std::size_t end = std::min(pos + length, t.size());
    if (t[pos + 4] == 0 && (t[pos + 5] & 3) == 1 && end >= pos + 14) {
      const std::size_t n = std::min<std::size_t>(be16_at(t, pos + 6), (end - pos - 14) / 6);
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = pos + 14 + 6 * k;
        pairs.push_back({be16_at(t, at), be16_at(t, at + 2), be16s_at(t, at + 4)});
      }
    }
    pos += length;
  }
  // A stable sort keeps the first pair of each key at every size.
  std::stable_sort(pairs.begin(), pairs.end(), [](const KernPair& a, const KernPair& b) {
    return a.left != b.left ? a.left < b.left : a.right < b.right;
  });
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const KernPair& a, const KernPair& b) { return a.left == b.left && a.right == b.right; }),
              pairs.end());
  return pairs;
}

namespace {

// The advance-width delta-set index map; nullopt when malformed.
std::optional<std::vector<DeltaSetEntry>> parse_delta_set_map(Bytes t, std::size_t m, const ItemVariationStore& store) {
  if (m >= t.size() || m + 1 >= t.size()) return std::nullopt;
  const std::uint8_t format = t[m];
  const std::uint8_t entry_format = t[m + 1];
  std::uint64_t count = 0;
  std::size_t pos = 0;
  if (format == 0 && m + 4 <= t.size()) {
    count = be16_at(t, m + 2);
    pos = m + 4;
  } else if (format == 1 && m + 6 <= t.size()) {
    count = be32_at(t, m + 2);
    pos = m + 6;
  } else {
    return std::nullopt;
  }
  if (entry_format >= 64) return std::nullopt;
  const std::size_t entry_size = (entry_format >> 4) + 1;
  const unsigned inner_bits = (entry_format & 15) + 1;
  // Checked against the bytes before anything is allocated.
  if (!fits(t, pos, count * entry_size)) return std::nullopt;
  std::vector<DeltaSetEntry> map(count);
  for (auto& e : map) {
    std::uint32_t v = 0;
    for (std::size_t b = 0; b < entry_size; ++b) v = (v << 8) | t[pos++];
    if (entry_size == 4 && v == 0xFFFFFFFFu) {
      e = {0xFFFF, 0xFFFF};
      continue;
    }
    const std::uint32_t outer = v >> inner_bits;
    const std::uint32_t inner = v & ((1u << inner_bits) - 1);
    if (outer >= store.data.size() || inner >= store.data[outer].item_count) return std::nullopt;
    e = {static_cast<std::uint16_t>(outer), static_cast<std::uint16_t>(inner)};
  }
  return map;
}

}  // namespace

std::optional<HvarTable> parse_hvar(Bytes t, std::uint64_t axis_count) {
  if (t.size() < 12 || be16_at(t, 0) != 1) return std::nullopt;
  auto store = ItemVariationStore::parse(t, be32_at(t, 4), axis_count);
  if (!store) return std::nullopt;
  HvarTable h{std::move(*store), std::nullopt};
  if (const std::uint32_t m = be32_at(t, 8); m != 0) {
    h.advance_map = parse_delta_set_map(t, m, h.store);
    if (!h.advance_map) return std::nullopt;
  }
  return h;
}

std::optional<MvarTable> parse_mvar(Bytes t, std::uint64_t axis_count) {
  if (t.size() < 12 || be16_at(t, 0) != 1) return std::nullopt;
  const std::size_t record_size = be16_at(t, 6);
  const std::size_t count = be16_at(t, 8);
  if (record_size < 8) return std::nullopt;
  auto store = ItemVariationStore::parse(t, be16_at(t, 10), axis_count);
  if (!store) return std::nullopt;
  if (count > 0 && !fits(t, 12 + (count - 1) * record_size, 8)) return std::nullopt;
  MvarTable m{std::move(*store), {}};
  m.records.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = 12 + k * record_size;
    m.records[k] = {be32_at(t, at), be16_at(t, at + 4), be16_at(t, at + 6)};
  }
  return m;
}

std::optional<SvgTable> parse_svg(Bytes t) {
  if (t.size() < 24) return std::nullopt;
  const std::uint64_t e = be32_at(t, 2);
  if (e < 10 || e > t.size() - 14) return std::nullopt;
  SvgTable svg;
  svg.version = be16_at(t, 0);
  const std::size_t n = be16_at(t, e);
  if (n == 0) return svg;
  const Bytes list = t.subspan(e);
  if (list.size() < 2 + 12 * n) return std::nullopt;
  auto copy = std::make_shared<std::vector<std::uint8_t>>(list.begin(), list.end());
  const Bytes own(*copy);
  svg.documents.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = 2 + 12 * i;
    const std::uint32_t off = be32_at(list, at + 4);
    const std::uint32_t len = be32_at(list, at + 8);
    if (!fits(list, off, len)) return std::nullopt;
    if (len > 2 && list[off] == 0x1F && list[off + 1] == 0x8B && list[off + 2] == 0x08) return std::nullopt;
    svg.documents[i] = {own.subspan(off, len), be16_at(list, at), be16_at(list, at + 2)};
  }
  svg.storage = std::move(copy);
  return svg;
}

std::optional<std::vector<std::int16_t>> parse_cvt(Bytes t) {
  if (t.size() % 2 != 0) return std::nullopt;
  std::vector<std::int16_t> v(t.size() / 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = be16s_at(t, 2 * i);
  return v;
}

}  // namespace gastrel::tt
