#include "gastrel/tt/gvar.h"

#include <algorithm>

#include "gastrel/fixed.h"

namespace gastrel::tt {

namespace {

FontError truncated(const char* what) { return FontError::invalid_truetype(what); }

struct TupleHeader {
  // The peak lives either in the shared tuples (by index) or right here.
  const std::vector<std::int16_t>* peak;
  std::vector<std::int16_t> embedded;
  std::optional<std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>>> intermediate;
  std::uint16_t data_size;
  std::uint16_t tuple_index;
};

std::int32_t muldiv(std::int32_t a, std::int32_t b, std::int32_t c) {
  return static_cast<std::int32_t>(fixed::gt_mul_div_long(a, b, c));
}

// The tuple's weight at the location, 16.16; missing coordinates count as 0.
std::int32_t tuple_scalar(const TupleHeader& t, std::span<const std::int32_t> coords) {
  std::int32_t scalar = 0x10000;
  const auto& peak = *t.peak;
  for (std::size_t i = 0; i < peak.size(); ++i) {
    const std::int32_t p = std::int32_t{peak[i]} * 4;
    if (p == 0) continue;
    const std::int32_t c = i < coords.size() ? coords[i] : 0;
    if (c == 0) return 0;
    if (c == p) continue;
    if (!t.intermediate) {
      if ((0 < c && c < p) || (p < c && c < 0)) {
        scalar = muldiv(scalar, c, p);
      } else {
        return 0;
      }
      continue;
    }
    const std::int32_t s = std::int32_t{t.intermediate->first[i]} * 4;
    const std::int32_t e = std::int32_t{t.intermediate->second[i]} * 4;
    if (c <= s || c >= e) return 0;
    scalar = c < p ? muldiv(scalar, c - s, p - s) : muldiv(scalar, e - c, e - p);
  }
  return scalar;
}

std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

FontResult<std::vector<std::int16_t>> read_tuple(Bytes data, std::size_t offset, std::uint16_t axis_count) {
  if (!fits(data, offset, std::uint64_t{axis_count} * 2)) return std::unexpected(truncated("gvar i16 out of range"));
  std::vector<std::int16_t> out(axis_count);
  for (std::size_t i = 0; i < axis_count; ++i) out[i] = be16s_at(data, offset + 2 * i);
  return out;
}

FontResult<GvarTable> parse_gvar(Bytes t, std::uint16_t glyph_count) {
  if (t.size() < 20) return std::unexpected(truncated("gvar table too short"));
  if (be32_at(t, 0) != 0x00010000) return std::unexpected(FontError::invalid_table("unsupported gvar version"));
  GvarTable g;
  g.axis_count = be16_at(t, 4);
  const std::uint16_t shared_count = be16_at(t, 6);
  const std::uint64_t shared_offset = be32_at(t, 8);
  if (be16_at(t, 12) != glyph_count) return std::unexpected(FontError::invalid_table("gvar glyph count mismatch"));
  const bool long_offsets = (be16_at(t, 14) & 1) != 0;
  const std::uint64_t len = t.size();
  g.data_start = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, be32_at(t, 16)));

  g.shared_tuples.reserve(shared_count);
  for (std::uint64_t k = 0; k < shared_count; ++k) {
    const std::uint64_t at = shared_offset + k * 2 * g.axis_count;
    if (at > len) return std::unexpected(truncated("gvar i16 out of range"));
    auto tuple = read_tuple(t, static_cast<std::size_t>(at), g.axis_count);
    if (!tuple) return std::unexpected(std::move(tuple.error()));
    g.shared_tuples.push_back(std::move(*tuple));
  }

  const std::uint64_t start = g.data_start;
  std::uint64_t u = start;
  g.glyph_offsets.resize(std::size_t{glyph_count} + 1);
  for (std::uint64_t i = 0; i <= glyph_count; ++i) {
    if (long_offsets) {
      if (4 * i + 24 > len) return std::unexpected(truncated("gvar offset array out of range"));
      u = std::max(u, start + be32_at(t, 20 + 4 * i));
    } else {
      if (2 * i + 22 > len) return std::unexpected(truncated("gvar offset array out of range"));
      u = std::max(u, start + 2 * std::uint64_t{be16_at(t, 20 + 2 * i)});
    }
    g.glyph_offsets[i] = static_cast<std::uint32_t>(std::min(len, u) - start);
  }
  g.data.assign(t.begin(), t.end());
  return g;
}

FontResult<PointNumbers> read_point_numbers(Bytes d, std::size_t point_count) {
  if (d.empty()) return std::unexpected(truncated("gvar point run missing count"));
  PointNumbers out{{}, 0};
  const std::uint8_t first = d[0];
  if (first == 0) {
    out.points.resize(point_count);
    for (std::size_t i = 0; i < point_count; ++i) out.points[i] = i;
    out.consumed = 1;
    return out;
  }
  std::size_t count = first;
  std::size_t o = 1;
  if (first & 0x80) {
    if (d.size() < 2) return std::unexpected(truncated("gvar point count truncated"));
    count = (std::size_t{first & 0x7Fu} << 8) | d[1];
    o = 2;
  }
  out.points.reserve(count);
  std::size_t point = 0;
  while (out.points.size() < count) {
    if (o >= d.size()) return std::unexpected(truncated("gvar point run truncated"));
    const std::uint8_t control = d[o++];
    const std::size_t run = std::min<std::size_t>((control & 0x7F) + 1, count - out.points.size());
    for (std::size_t k = 0; k < run; ++k) {
      if (control & 0x80) {
        if (!fits(d, o, 2)) return std::unexpected(truncated("gvar u16 out of range"));
        point += be16_at(d, o);
        o += 2;
      } else {
        if (o >= d.size()) return std::unexpected(truncated("gvar point byte truncated"));
        point += d[o++];
      }
      out.points.push_back(point);
    }
  }
  out.consumed = o;
  return out;
}

FontResult<PackedDeltas> read_packed_deltas(Bytes d, std::size_t count) {
  PackedDeltas out{{}, 0};
  out.deltas.reserve(std::min(count, d.size() * 64));
  std::size_t o = 0;
  while (out.deltas.size() < count) {
    if (o >= d.size()) return std::unexpected(truncated("gvar delta run truncated"));
    const std::uint8_t control = d[o++];
    const std::size_t run = std::min<std::size_t>((control & 0x3F) + 1, count - out.deltas.size());
    for (std::size_t k = 0; k < run; ++k) {
      if (control & 0x80) {
        out.deltas.push_back(0);
      } else if (control & 0x40) {
        if (!fits(d, o, 2)) return std::unexpected(truncated("gvar i16 out of range"));
        out.deltas.push_back(be16s_at(d, o));
        o += 2;
      } else {
        if (o >= d.size()) return std::unexpected(truncated("gvar delta byte truncated"));
        out.deltas.push_back(static_cast<std::int8_t>(d[o++]));
      }
    }
  }
  out.consumed = o;
  return out;
}

void interpolate_gvar_segment(std::vector<FixedPoint>& deltas, std::size_t usable,
                              const std::vector<FixedPoint>& unvaried, std::size_t first, std::size_t last,
                              std::size_t ref1, std::size_t ref2) {
  usable = std::min({usable, deltas.size(), unvaried.size()});
  if (first > last || ref1 >= usable || ref2 >= usable || first >= usable) return;
  last = std::min(last, usable - 1);
  for (int axis = 0; axis < 2; ++axis) {
    auto coord = [axis](const FixedPoint& p) { return axis == 0 ? p.x : p.y; };
    auto delta = [axis](FixedPoint& p) -> std::int32_t& { return axis == 0 ? p.x : p.y; };
    std::size_t lo = ref1, hi = ref2;
    if (coord(unvaried[ref2]) < coord(unvaried[ref1])) std::swap(lo, hi);
    const std::int32_t u1 = coord(unvaried[lo]), u2 = coord(unvaried[hi]);
    const std::int32_t d1 = delta(deltas[lo]), d2 = delta(deltas[hi]);
    const std::int32_t v1 = wrap_add(u1, d1), v2 = wrap_add(u2, d2);
    if (u1 == u2 && v1 != v2) continue;
    const std::int32_t factor = u1 == u2 ? 0 : fix_div(wrap_sub(v2, v1), wrap_sub(u2, u1));
    for (std::size_t p = first; p <= last; ++p) {
      const std::int32_t u = coord(unvaried[p]);
      std::int32_t moved;
      if (u <= u1) {
        moved = wrap_add(u, d1);
      } else if (u >= u2) {
        moved = wrap_add(u, d2);
      } else {
        moved = wrap_add(v1, fix_mul(factor, wrap_sub(u, u1)));
      }
      delta(deltas[p]) = wrap_add(delta(deltas[p]), wrap_sub(moved, u));
    }
  }
}

void interpolate_gvar_deltas(std::vector<FixedPoint>& deltas, const std::vector<std::uint8_t>& touched,
                             const std::vector<FixedPoint>& unvaried, std::span<const std::uint16_t> contour_ends) {
  const std::size_t m = std::min(deltas.size(), unvaried.size());
  if (m == 0 || contour_ends.empty()) return;
  auto is_touched = [&](std::size_t p) { return p < touched.size() && touched[p] != 0; };
  std::size_t start = 0;
  for (const std::uint16_t end_raw : contour_ends) {
    const std::size_t a = start;
    const std::size_t e = end_raw;
    start = e + 1;
    if (a > e || a >= deltas.size()) continue;
    // Points past the delta array are never touched: walk only what exists.
    const std::size_t walk_end = std::min(e, deltas.size() - 1);
    std::size_t i = a;
    while (i <= walk_end && !is_touched(i)) ++i;
    if (i > walk_end) continue;
    std::size_t c = i;
    for (std::size_t j = i + 1; j <= walk_end; ++j) {
      if (!is_touched(j)) continue;
      interpolate_gvar_segment(deltas, m, unvaried, c + 1, j - 1, c, j);
      c = j;
    }
    if (c != i) {
      interpolate_gvar_segment(deltas, m, unvaried, c + 1, e, c, i);
      if (i > a) interpolate_gvar_segment(deltas, m, unvaried, a, i - 1, c, i);
    } else {
      const FixedPoint d = deltas[i];
      for (std::size_t p = a; p <= walk_end; ++p) {
        if (p == i) continue;
        deltas[p].x = wrap_add(deltas[p].x, d.x);
        deltas[p].y = wrap_add(deltas[p].y, d.y);
      }
    }
  }
}

FontResult<std::optional<std::vector<FixedPoint>>> GvarTable::glyph_deltas_fixed_inner(
    std::uint16_t glyph, std::size_t point_count, std::span<const std::int32_t> coords,
    const std::vector<FixedPoint>* unvaried, std::span<const std::uint16_t> contour_ends) const {
  using Out = std::optional<std::vector<FixedPoint>>;
  // Glyphs past the table's count have no variation data.
  if (std::size_t{glyph} + 1 >= glyph_offsets.size()) return Out{};
  if (glyph_offsets[glyph] == glyph_offsets[glyph + 1]) return Out{};
  const std::uint64_t from = std::uint64_t{data_start} + glyph_offsets[glyph];
  const std::uint64_t to = std::uint64_t{data_start} + glyph_offsets[glyph + 1];
  if (to > data.size() || from > to) return std::unexpected(FontError::invalid_table("gvar glyph data out of range"));
  const Bytes gd = Bytes(data).subspan(from, to - from);
  if (gd.size() <= 3) return Out{};
  const std::uint16_t tuple_count_word = be16_at(gd, 0);
  const std::size_t count = tuple_count_word & 0x0FFF;
  const std::size_t data_offset = be16_at(gd, 2);
  if (4 + 4 * count > gd.size() || data_offset > gd.size()) {
    return std::unexpected(FontError::invalid_table("gvar tuple headers out of range"));
  }
  std::vector<TupleHeader> headers;
  headers.reserve(count);
  std::size_t h = 4;
  for (std::size_t k = 0; k < count; ++k) {
    if (!fits(gd, h, 4)) return std::unexpected(FontError::invalid_table("gvar tuple header out of range"));
    TupleHeader t{nullptr, {}, std::nullopt, be16_at(gd, h), be16_at(gd, h + 2)};
    h += 4;
    if (t.tuple_index & 0x8000) {
      auto peak = read_tuple(gd, h, axis_count);
      if (!peak) return std::unexpected(FontError::invalid_table("gvar embedded peak tuple out of range"));
      t.embedded = std::move(*peak);
      h += 2 * std::size_t{axis_count};
    } else {
      const std::size_t index = t.tuple_index & 0x0FFF;
      if (index >= shared_tuples.size()) {
        return std::unexpected(FontError::invalid_table("gvar shared tuple index out of range"));
      }
      t.peak = &shared_tuples[index];
    }
    if (t.tuple_index & 0x4000) {
      auto s = read_tuple(gd, h, axis_count);
      auto e = s ? read_tuple(gd, h + 2 * std::size_t{axis_count}, axis_count) : s;
      if (!s || !e) return std::unexpected(FontError::invalid_table("gvar intermediate tuple out of range"));
      t.intermediate.emplace(std::move(*s), std::move(*e));
      h += 4 * std::size_t{axis_count};
    }
    headers.push_back(std::move(t));
  }
  for (auto& t : headers) {
    if (!t.peak) t.peak = &t.embedded;
  }

  std::size_t s = data_offset;
  std::optional<std::vector<std::size_t>> shared_points;
  if (tuple_count_word & 0x8000) {
    if (auto p = read_point_numbers(gd.subspan(data_offset), point_count)) {
      s += p->consumed;
      shared_points = std::move(p->points);
    }
  }
  std::vector<std::size_t> every_point;
  auto all_points = [&]() -> const std::vector<std::size_t>& {
    if (every_point.size() != point_count) {
      every_point.resize(point_count);
      for (std::size_t i = 0; i < point_count; ++i) every_point[i] = i;
    }
    return every_point;
  };

  std::vector<FixedPoint> result(point_count, FixedPoint{0, 0});
  std::vector<FixedPoint> tuple(point_count);
  std::vector<std::uint8_t> touched(point_count);
  for (const auto& t : headers) {
    const std::size_t end = s + t.data_size;
    if (end > gd.size()) break;
    const std::int32_t scalar = tuple_scalar(t, coords);
    if (scalar == 0) {
      s = end;
      continue;
    }
    const Bytes body = gd.subspan(s, end - s);
    std::size_t o = 0;
    std::vector<std::size_t> own_points;
    const std::vector<std::size_t>* points = nullptr;
    bool skip = false;
    if (t.tuple_index & 0x2000) {
      if (auto p = read_point_numbers(body, point_count)) {
        own_points = std::move(p->points);
        o = p->consumed;
        points = &own_points;
      } else {
        skip = true;
      }
    } else {
      points = shared_points ? &*shared_points : &all_points();
    }
    std::optional<PackedDeltas> dx, dy;
    if (!skip) {
      auto x = read_packed_deltas(body.subspan(o), points->size());
      if (x) {
        auto y = read_packed_deltas(body.subspan(o + x->consumed), points->size());
        if (y) {
          dx = std::move(*x);
          dy = std::move(*y);
        }
      }
      skip = !dx;
    }
    if (!skip) {
      std::fill(tuple.begin(), tuple.end(), FixedPoint{0, 0});
      std::fill(touched.begin(), touched.end(), 0);
      const std::size_t n = std::min({points->size(), dx->deltas.size(), dy->deltas.size()});
      bool in_order = points->size() == point_count;
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t p = (*points)[k];
        if (p != k) in_order = false;
        if (p >= point_count) continue;
        tuple[p].x = wrap_add(tuple[p].x, fix_mul(static_cast<std::int32_t>(std::uint32_t(dx->deltas[k]) << 16), scalar));
        tuple[p].y = wrap_add(tuple[p].y, fix_mul(static_cast<std::int32_t>(std::uint32_t(dy->deltas[k]) << 16), scalar));
        touched[p] = 1;
      }
      for (std::size_t k = n; k < points->size() && in_order; ++k) {
        if ((*points)[k] != k) in_order = false;
      }
      if (unvaried && !in_order) interpolate_gvar_deltas(tuple, touched, *unvaried, contour_ends);
      for (std::size_t p = 0; p < point_count; ++p) {
        result[p].x = wrap_add(result[p].x, tuple[p].x);
        result[p].y = wrap_add(result[p].y, tuple[p].y);
      }
    }
    s = end;
  }
  return Out{std::move(result)};
}

}  // namespace gastrel::tt
