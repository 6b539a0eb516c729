// Baseline files written straight from sample planes, one block row at a
// time: grey, 4:4:4, 4:2:2 and CMYK. Bytes equal the whole-image road's.
#pragma once
#include <cstdint>
#include <span>

#include "kestrine/codecs/encode_options.h"
#include "kestrine/codecs/error.h"
#include "kestrine/codecs/jpeg/encode/quant.h"
#include "kestrine/codecs/jpeg/encode/stream420.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::jpeg::encode {

CodecResult<Bytes> encode_baseline_grayscale_block_row_streaming(std::span<const std::uint8_t> plane,
                                                                 std::size_t width, std::size_t height,
                                                                 std::span<const QuantTable> tables,
                                                                 const QuantDivisors& luma,
                                                                 const JpegEncodeOptions& options);
CodecResult<Bytes> encode_baseline_444_block_row_streaming(std::span<const std::uint8_t> y,
                                                           std::span<const std::uint8_t> cb,
                                                           std::span<const std::uint8_t> cr, std::size_t width,
                                                           std::size_t height, std::span<const QuantTable> tables,
                                                           const QuantDivisors& luma, const QuantDivisors& chroma,
                                                           const JpegEncodeOptions& options);
CodecResult<Bytes> encode_baseline_422_block_row_streaming(
    std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb, std::span<const std::uint8_t> cr,
    std::size_t width, std::size_t height, std::size_t chroma_width, std::size_t chroma_height,
    std::span<const QuantTable> tables, const QuantDivisors& luma, const QuantDivisors& chroma,
    const JpegEncodeOptions& options);
// The same files straight from packed RGB pixels (width * height * 3
// bytes), converted a block row at a time instead of into full planes.
CodecResult<Bytes> encode_baseline_444_block_row_streaming(Interleaved rgb, std::size_t width, std::size_t height,
                                                           std::span<const QuantTable> tables,
                                                           const QuantDivisors& luma, const QuantDivisors& chroma,
                                                           const JpegEncodeOptions& options);
CodecResult<Bytes> encode_baseline_422_block_row_streaming(Interleaved rgb, std::size_t width, std::size_t height,
                                                           std::span<const QuantTable> tables,
                                                           const QuantDivisors& luma, const QuantDivisors& chroma,
                                                           const JpegEncodeOptions& options);
// Planes already inverted (255 - v); table 0 serves every component.
CodecResult<Bytes> encode_baseline_cmyk_block_row_streaming(const std::array<std::span<const std::uint8_t>, 4>& planes,
                                                            std::size_t width, std::size_t height,
                                                            const QuantTable& table, const QuantDivisors& luma,
                                                            const JpegEncodeOptions& options);

}  // namespace kestrine::codecs::jpeg::encode
