// Analysis of a padded picture before any mode is chosen: a per-macroblock
// measure of how widely its predicted residual's coefficients spread
// (alpha), cheap mode preferences, four segments clustered on alpha, and
// the segments' quantisers and loop-filter levels. Segments with equal
// parameters are merged once the modes are chosen.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/webp/encode/vp8/record.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::webp::encoder {

struct MacroblockAnalysis {
  std::uint8_t intra4_preference = 0;  // methods 0 and 1 only
  std::uint8_t alpha = 0;              // after segmentation: its segment's centre
  std::uint8_t segment = 0;
  std::uint8_t intra16_mode = 0;       // 0 DC or 1 TM; methods 2 and up
  std::uint8_t uv_tm_preference = 0;
};

struct FrameAnalysis {
  std::vector<MacroblockAnalysis> macroblocks;  // raster order
  struct Segment {
    std::int32_t alpha = 0;  // -127..127
    std::int32_t beta = 0;   // 0..255
  };
  std::array<Segment, 4> segments{};
  std::int32_t alpha = 0;     // mean final alpha before segmentation
  std::int32_t uv_alpha = 0;  // mean best chroma histogram alpha
};

// The old-to-new segment index map of a simplification.
using SegmentMap = std::array<std::uint8_t, 4>;

namespace analysis {

struct BlockGeometry {
  std::size_t stride;
  std::uint32_t width, height;  // of the plane
  std::uint32_t x, y;           // top-left sample of the block
  int n;                        // block size
};
struct Boundary {
  bool has_top, has_left;
  std::uint8_t top_left;
};
// The samples above and to the left of a block, and its corner.
Boundary fill_boundary(const std::uint8_t* plane, const BlockGeometry& g, std::uint8_t* top, std::uint8_t* left);

// The analysis's own predictors: n x n DC or TrueMotion (mode 0 or 1) from
// optional edges.
void predict_block(int n, int mode, const std::uint8_t* top, const std::uint8_t* left, std::uint8_t top_left,
                   std::uint8_t* out);

struct HistogramBlock {
  const std::uint8_t* source;
  const std::uint8_t* prediction;
  int n;  // 16 or 8, both contiguous n x n
};
struct Histogram {
  std::int32_t max_value = 0;      // highest bin count
  std::int32_t last_non_zero = 1;  // last bin in use
};
// Counts the 4x4 transforms' coefficient magnitudes in 32 bins.
// `transforms` counts the transforms for the work checks.
CodecResult<Histogram> collect_histogram(std::span<const HistogramBlock> blocks, const WorkToken* token,
                                         std::uint64_t& transforms);
// 510 * last used bin / highest count; 0 for an empty histogram.
std::int32_t histogram_alpha(const Histogram& h);

// The whole analysis of planes padded to whole macroblocks.
CodecResult<FrameAnalysis> analyze(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                   std::uint32_t width, std::uint32_t height, std::uint8_t quality,
                                   std::uint8_t method, const WorkToken* token);

// Per segment the quantiser index and loop-filter level, from the quality
// and the segment values; the chroma quantiser deltas.
SegmentParams segment_params(const FrameAnalysis& analysis, double quality);

// Merges segments with equal quantiser and filter level, packs the
// survivors to the front and returns the old-to-new map.
SegmentMap simplify_segments(SegmentParams& params);

}  // namespace analysis
}  // namespace kestrine::codecs::webp::encoder
