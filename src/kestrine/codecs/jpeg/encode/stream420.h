// The fused 4:2:0 road: one pass over the image, MCU row by MCU row, from
// RGB pixels or ready planes straight to the file.
#pragma once
#include <cstdint>
#include <span>
#include <variant>

#include "kestrine/codecs/encode_options.h"
#include "kestrine/codecs/error.h"
#include "kestrine/codecs/jpeg/encode/quant.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::jpeg::encode {

// Packed RGB rows, 3 bytes a pixel, no gap between rows.
struct Interleaved {
  std::span<const std::uint8_t> rgb;
};
// A full-resolution Y plane and 4:2:0 chroma planes of
// chroma_width x chroma_height.
struct Planes {
  std::span<const std::uint8_t> y, cb, cr;
  std::size_t chroma_width = 0, chroma_height = 0;
};
using Ycbcr420Source = std::variant<Interleaved, Planes>;

CodecResult<Bytes> encode_baseline_420_mcu_row_streaming(const Ycbcr420Source& source, std::uint32_t width,
                                                         std::uint32_t height, std::span<const QuantTable> tables,
                                                         const QuantDivisors& luma, const QuantDivisors& chroma,
                                                         const JpegEncodeOptions& options);

}  // namespace kestrine::codecs::jpeg::encode
