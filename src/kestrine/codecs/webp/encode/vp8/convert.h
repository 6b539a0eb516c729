// RGB(A) to the 4:2:0 planes the lossy encoder codes: video-range luma,
// chroma averaged over 2x2 pixels in linear light (alpha-weighted where
// some of the four are transparent), and for RGBA a cleanup of the luma
// and chroma under transparent pixels so that they cost little to code.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::webp::encoder {

struct GammaTables {
  std::array<std::uint16_t, 256> to_linear;  // 0..4095
  std::array<std::int32_t, 33> to_gamma;     // 0..255 at linear k * 128
};
// Built once per process.
const GammaTables& gamma_tables();

struct YuvPlanes {
  Bytes y, u, v;  // y width x height; u, v ceil(width / 2) x ceil(height / 2)
};

// bpp 3 (RGB) or 4 (RGBA; alpha weights the chroma). One work check per
// 1024 converted samples when a token is given.
CodecResult<YuvPlanes> rgb_to_yuv_planes(std::span<const std::uint8_t> pixels, int bpp, std::uint32_t width,
                                         std::uint32_t height, const WorkToken* token);

// Luma of the transparent pixels of a block set to the mean of its visible
// ones (when it has both). True when the block has no visible pixel.
// `visited` counts the pixels read and written.
bool smoothen_transparent_luma(Bytes& y, std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t x0,
                               std::uint32_t y0, std::uint32_t bw, std::uint32_t bh, std::uint64_t& visited);

// The cleanup of the whole picture in 8x8 blocks; runs of fully
// transparent blocks in a block row take the values of the run's first.
CodecResult<void> clean_transparent_areas(YuvPlanes& planes, std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, const WorkToken* token);

}  // namespace kestrine::codecs::webp::encoder
