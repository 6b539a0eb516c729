// The per-macroblock decisions of a lossy key frame. For now every
// macroblock is coded intra 16x16 DC with chroma DC in one segment, each
// reconstructed as the decoder will so that later macroblocks predict from
// what the decoder sees.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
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

// One record per macroblock in raster order; a work check after every
// 64th macroblock when a token is given.
CodecResult<std::vector<MacroblockRecord>> select_frame(const PaddedPlanes& planes, const SegmentQuant& quant,
                                                        const WorkToken* token);

}  // namespace kestrine::codecs::webp::encoder
