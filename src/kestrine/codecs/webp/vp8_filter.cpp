// The in-loop deblocking filter, normal and simple, applied in place to
// macroblock and inner sub-block edges in raster order.
#include <algorithm>
#include <cstdlib>

#include "kestrine/codecs/webp/vp8.h"
#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp {

namespace {

int c8(int v) { return std::clamp(v, -128, 127); }
std::uint8_t s2u(int v) { return static_cast<std::uint8_t>(c8(v) + 128); }

// Pixels across one edge: p[-k * step] is p(k-1), p[k * step] is q(k).
struct Edge {
  std::uint8_t* at;
  std::ptrdiff_t step;
  std::uint8_t& operator[](int k) const { return at[k * step]; }
};

// The eight pixels p3..q3 of one edge position, read once.
struct Taps {
  int p3, p2, p1, p0, q0, q1, q2, q3;
  explicit Taps(const Edge& e)
      : p3(e[-4]), p2(e[-3]), p1(e[-2]), p0(e[-1]), q0(e[0]), q1(e[1]), q2(e[2]), q3(e[3]) {}
};

bool simple_test(int p1, int p0, int q0, int q1, int edge_limit) {
  return 2 * std::abs(p0 - q0) + (std::abs(p1 - q1) >> 1) <= edge_limit;
}

bool normal_test(const Taps& t, int interior, int edge_limit) {
  return simple_test(t.p1, t.p0, t.q0, t.q1, edge_limit) && std::abs(t.p3 - t.p2) <= interior &&
         std::abs(t.p2 - t.p1) <= interior && std::abs(t.p1 - t.p0) <= interior &&
         std::abs(t.q1 - t.q0) <= interior && std::abs(t.q2 - t.q1) <= interior &&
         std::abs(t.q3 - t.q2) <= interior;
}

bool high_edge_variance(int p1, int p0, int q0, int q1, int threshold) {
  return std::abs(p1 - p0) > threshold || std::abs(q1 - q0) > threshold;
}

// The common adjustment on p0 and q0; returns its value F.
int common_adjust(const Edge& e, int p1u, int p0u, int q0u, int q1u, bool outer_taps) {
  const int p1 = p1u - 128, p0 = p0u - 128, q0 = q0u - 128, q1 = q1u - 128;
  const int a = c8((outer_taps ? c8(p1 - q1) : 0) + 3 * (q0 - p0));
  const int f = c8(a + 4) >> 3;
  const int g = c8(a + 3) >> 3;
  e[0] = s2u(q0 - f);
  e[-1] = s2u(p0 + g);
  return f;
}

void macroblock_filter(const Edge& e, int hev, int interior, int edge_limit) {
  const Taps t(e);
  if (!normal_test(t, interior, edge_limit)) return;
  if (high_edge_variance(t.p1, t.p0, t.q0, t.q1, hev)) {
    common_adjust(e, t.p1, t.p0, t.q0, t.q1, true);
    return;
  }
  const int p2 = t.p2 - 128, p1 = t.p1 - 128, p0 = t.p0 - 128;
  const int q0 = t.q0 - 128, q1 = t.q1 - 128, q2 = t.q2 - 128;
  const int w = c8(c8(p1 - q1) + 3 * (q0 - p0));
  int a = (27 * w + 63) >> 7;
  e[0] = s2u(q0 - a);
  e[-1] = s2u(p0 + a);
  a = (18 * w + 63) >> 7;
  e[1] = s2u(q1 - a);
  e[-2] = s2u(p1 + a);
  a = (9 * w + 63) >> 7;
  e[2] = s2u(q2 - a);
  e[-3] = s2u(p2 + a);
}

void subblock_filter(const Edge& e, int hev, int interior, int edge_limit) {
  const Taps t(e);
  if (!normal_test(t, interior, edge_limit)) return;
  const bool v = high_edge_variance(t.p1, t.p0, t.q0, t.q1, hev);
  const int a = (common_adjust(e, t.p1, t.p0, t.q0, t.q1, v) + 1) >> 1;
  if (!v) {
    e[1] = s2u(t.q1 - 128 - a);
    e[-2] = s2u(t.p1 - 128 + a);
  }
}

void simple_filter(const Edge& e, int edge_limit) {
  const int p1 = e[-2], p0 = e[-1], q0 = e[0], q1 = e[1];
  if (simple_test(p1, p0, q0, q1, edge_limit)) common_adjust(e, p1, p0, q0, q1, true);
}

// Filters `count` pixels along an edge: pixel i is at base + i * along,
// the edge runs between base - across and base.
template <class F>
void along_edge(std::uint8_t* base, std::ptrdiff_t along, std::ptrdiff_t across, int count, F&& f) {
  for (int i = 0; i < count; ++i) f(Edge{base + i * along, across});
}

}  // namespace

FilterParams filter_params(int level, int sharpness) {
  FilterParams fp;
  level = std::clamp(level, 0, 63);
  fp.level = static_cast<std::uint8_t>(level);
  int interior = level;
  if (sharpness > 0) {
    interior >>= sharpness > 4 ? 2 : 1;
    interior = std::min(interior, 9 - sharpness);
  }
  interior = std::max(interior, 1);
  fp.interior_limit = static_cast<std::uint8_t>(interior);
  fp.hev_threshold = level >= 40 ? 2 : level >= 15 ? 1 : 0;
  fp.mb_edge_limit = static_cast<std::uint8_t>((level + 2) * 2 + interior);
  fp.sub_edge_limit = static_cast<std::uint8_t>(level * 2 + interior);
  return fp;
}

int Vp8Decoder::macroblock_filter_level(const MacroblockInfo& mb) const {
  const SegmentParams& seg = segments_[mb.segment_id];
  int level = frame_.filter_level;
  if (segmentation_enabled_) {
    level = std::max(seg.filter_level + (seg.delta_mode ? int{frame_.filter_level} : 0), 0);
  }
  level = std::min(level, 63);
  if (adjustments_enabled_) {
    level += ref_deltas_[0];
    if (mb.luma_mode == vp8::B_PRED) level += mode_deltas_[0];
  }
  return std::clamp(level, 0, 63);
}

void Vp8Decoder::filter_row(std::size_t mby, std::span<const MacroblockInfo> row) {
  if (frame_.filter_level == 0) return;
  const std::ptrdiff_t ys = static_cast<std::ptrdiff_t>(mbw_ * 16);
  const std::ptrdiff_t cs = static_cast<std::ptrdiff_t>(mbw_ * 8);
  const bool simple = frame_.filter_type;
  for (std::size_t mbx = 0; mbx < row.size(); ++mbx) {
    const MacroblockInfo& mb = row[mbx];
    const FilterParams fp = filter_params(macroblock_filter_level(mb), frame_.sharpness_level);
    if (fp.level == 0) continue;
    const bool inner = mb.luma_mode == vp8::B_PRED || (!mb.skip && mb.has_residual);
    const int hev = fp.hev_threshold, il = fp.interior_limit;
    std::uint8_t* y = frame_.y_plane.data() + static_cast<std::ptrdiff_t>(16 * mby) * ys + 16 * mbx;
    std::uint8_t* u = frame_.u_plane.data() + static_cast<std::ptrdiff_t>(8 * mby) * cs + 8 * mbx;
    std::uint8_t* v = frame_.v_plane.data() + static_cast<std::ptrdiff_t>(8 * mby) * cs + 8 * mbx;
    auto mbf = [&](const Edge& e) { macroblock_filter(e, hev, il, fp.mb_edge_limit); };
    auto sbf = [&](const Edge& e) { subblock_filter(e, hev, il, fp.sub_edge_limit); };
    auto smb = [&](const Edge& e) { simple_filter(e, fp.mb_edge_limit); };
    auto ssb = [&](const Edge& e) { simple_filter(e, fp.sub_edge_limit); };
    // Chroma rows interleave U and V, as the edge order is fixed.
    auto chroma = [&](std::ptrdiff_t offset, std::ptrdiff_t along, std::ptrdiff_t across, auto& f) {
      for (int i = 0; i < 8; ++i) {
        f(Edge{u + offset + i * along, across});
        f(Edge{v + offset + i * along, across});
      }
    };
    if (mbx > 0) {
      if (simple) {
        along_edge(y, ys, 1, 16, smb);
      } else {
        along_edge(y, ys, 1, 16, mbf);
        chroma(0, cs, 1, mbf);
      }
    }
    if (inner) {
      if (simple) {
        for (int x : {4, 8, 12}) along_edge(y + x, ys, 1, 16, ssb);
      } else {
        for (int x : {4, 8, 12}) along_edge(y + x, ys, 1, 16, sbf);
        chroma(4, cs, 1, sbf);
      }
    }
    if (mby > 0) {
      if (simple) {
        along_edge(y, 1, ys, 16, smb);
      } else {
        along_edge(y, 1, ys, 16, mbf);
        chroma(0, 1, cs, mbf);
      }
    }
    if (inner) {
      if (simple) {
        for (int r : {4, 8, 12}) along_edge(y + r * ys, 1, ys, 16, ssb);
      } else {
        for (int r : {4, 8, 12}) along_edge(y + r * ys, 1, ys, 16, sbf);
        chroma(4 * cs, 1, cs, sbf);
      }
    }
  }
}

}  // namespace kestrine::codecs::webp
