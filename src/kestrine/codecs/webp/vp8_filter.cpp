// The in-loop deblocking filter, normal and simple, applied in place to
// macroblock and inner sub-block edges in raster order.
#include <algorithm>

#include "kestrine/codecs/webp/vp8.h"
#include "kestrine/codecs/webp/vp8_filter_kernels.h"
#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp {

namespace {

// An edge between columns; `second`, when given, is an 8-row edge of the
// other chroma plane filtered in the same lanes as positions 8..15.
void filter_column_edge(EdgeFilter kind, std::uint8_t* base, std::uint8_t* second, std::ptrdiff_t stride,
                        const EdgeLimits& lim) {
  filter_column_edge_vector(kind, base - 4, second ? second - 4 : base - 4 + 8 * stride, stride, lim);
}

// An edge between rows: each tap is a row, already contiguous; `second` as
// above.
void filter_row_edge(EdgeFilter kind, std::uint8_t* base, std::uint8_t* second, std::ptrdiff_t stride,
                     const EdgeLimits& lim) {
  std::uint8_t *lo[8], *hi[8];
  for (int k = 0; k < 8; ++k) {
    lo[k] = base + (k - 4) * stride;
    hi[k] = second ? second + (k - 4) * stride : lo[k] + 8;
  }
  filter_edge_pair_vector(kind, lo, hi, lim);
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

void Vp8Decoder::filter_row(std::size_t mby, std::span<const MacroblockFilter> row) {
  if (frame_.filter_level == 0) return;
  const std::ptrdiff_t ys = static_cast<std::ptrdiff_t>(mbw_ * 16);
  const std::ptrdiff_t cs = static_cast<std::ptrdiff_t>(mbw_ * 8);
  const bool simple = frame_.filter_type;
  for (std::size_t mbx = 0; mbx < row.size(); ++mbx) {
    const FilterParams fp = filter_params(row[mbx].level, frame_.sharpness_level);
    if (fp.level == 0) continue;
    const bool inner = row[mbx].inner;
    const int hev = fp.hev_threshold, il = fp.interior_limit;
    std::uint8_t* y = frame_.y_plane.data() + static_cast<std::ptrdiff_t>(16 * mby) * ys + 16 * mbx;
    std::uint8_t* u = frame_.u_plane.data() + static_cast<std::ptrdiff_t>(8 * mby) * cs + 8 * mbx;
    std::uint8_t* v = frame_.v_plane.data() + static_cast<std::ptrdiff_t>(8 * mby) * cs + 8 * mbx;
    const EdgeFilter mb_kind = simple ? EdgeFilter::Simple : EdgeFilter::Macroblock;
    const EdgeFilter sb_kind = simple ? EdgeFilter::Simple : EdgeFilter::Subblock;
    const EdgeLimits mbl{hev, il, fp.mb_edge_limit}, sbl{hev, il, fp.sub_edge_limit};
    // U and V edges filter side by side in one pass.
    auto edge = [&](auto&& f, EdgeFilter kind, std::ptrdiff_t y_off, std::ptrdiff_t c_off, std::ptrdiff_t ystride,
                    std::ptrdiff_t cstride, const EdgeLimits& lim) {
      f(kind, y + y_off, nullptr, ystride, lim);
      if (simple || c_off < 0) return;
      f(kind, u + c_off, v + c_off, cstride, lim);
    };
    if (mbx > 0) edge(filter_column_edge, mb_kind, 0, 0, ys, cs, mbl);
    if (inner)
      for (int x : {4, 8, 12}) edge(filter_column_edge, sb_kind, x, x == 4 ? 4 : -1, ys, cs, sbl);
    if (mby > 0) edge(filter_row_edge, mb_kind, 0, 0, ys, cs, mbl);
    if (inner)
      for (int r : {4, 8, 12}) edge(filter_row_edge, sb_kind, r * ys, r == 4 ? 4 * cs : -1, ys, cs, sbl);
  }
}

}  // namespace kestrine::codecs::webp
