// The per-macroblock decisions of a lossy key frame: intra 16x16 or intra
// 4x4 luma, the chroma mode, and the quantised levels, each macroblock
// reconstructed as the decoder will so that later ones predict from what
// the decoder sees. Rates are estimated from coefficient probabilities.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/webp/encode/vp8/analysis.h"
#include "kestrine/codecs/webp/encode/vp8/probability.h"
#include "kestrine/codecs/webp/encode/vp8/quant.h"
#include "kestrine/codecs/webp/encode/vp8/record.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::webp::encoder {

inline constexpr char NO_MEMORY[] = "WebP image does not fit in memory";

// Planes padded to whole macroblocks: Y width x height, U and V
// width / 2 x height / 2; width and height are multiples of 16.
struct PaddedPlanes {
  Bytes y, u, v;
  std::uint32_t width = 0, height = 0;
};

struct ModeSelectControl {
  double quality = 80;
  const WorkToken* token = nullptr;
  const NodeTable<std::uint8_t>* probabilities = nullptr;  // for the rate estimates
  std::uint8_t method = 4;
  std::uint8_t trellis = 0;  // 1: trellis quantisation of luma
};

// The 8x8 block of chroma macroblock (mb_x, mb_y), row-major.
std::array<std::uint8_t, 64> extract_8(const Bytes& plane, std::size_t stride, std::size_t mb_x, std::size_t mb_y);

// One record per macroblock in raster order, segments as the analysis gave
// them; a work check after every 64th macroblock when a token is given.
CodecResult<std::vector<MacroblockRecord>> select_frame(const PaddedPlanes& planes, const FrameAnalysis& analysis,
                                                        const ModeSelectControl& control);

}  // namespace kestrine::codecs::webp::encoder
