// Raw TIFF sample rows to decoded pixels: grey inversion and widening,
// palette index unpacking, little-endian wide samples and YCbCr to RGB.
#pragma once
#include <cstdint>
#include <optional>

#include "kestrine/codecs/tiff/inspect.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::tiff {

// Takes the buffer of height rows over; the palette is kept only for Palette.
CodecResult<DecodedImage> convert_pixels_for_token(std::uint32_t width, std::uint32_t height, Bytes raw,
                                                   SampleLayout layout, bool big_endian,
                                                   std::optional<ImagePalette> palette,
                                                   std::optional<AlphaMode> alpha,
                                                   const WorkToken* token);

// width x height values of `bits` bits, packed from the most significant bit
// with each row starting on a byte.
CodecResult<Bytes> unpack_indices(const Bytes& raw, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t bits, const WorkToken* token);

}  // namespace kestrine::codecs::tiff
