// The whole-image road: every component transformed and quantised first,
// then the markers and one baseline scan.
#pragma once
#include <span>
#include <vector>

#include "kestrine/codecs/encode_options.h"
#include "kestrine/codecs/jpeg/encode/huffman.h"
#include "kestrine/codecs/jpeg/encode/quant.h"

namespace kestrine::codecs::jpeg::encode {

// One plane to code, with the frame fields of its component.
struct PlaneInput {
  std::span<const std::uint8_t> samples;
  std::size_t width = 0, height = 0;
  CompData layout;  // blocks left empty
  const QuantDivisors* divisors = nullptr;
};

CodecResult<Bytes> encode_whole_image(std::span<const PlaneInput> planes, std::uint32_t width,
                                      std::uint32_t height, bool cmyk, std::span<const QuantTable> tables,
                                      const JpegEncodeOptions& options, const WorkToken* token);

}  // namespace kestrine::codecs::jpeg::encode
