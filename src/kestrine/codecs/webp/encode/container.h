// Chunk writing and the RIFF size of the files the WebP encoder writes.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::webp::encode {

using FourCc = std::array<std::uint8_t, 4>;
inline constexpr FourCc TAG_VP8X = {'V', 'P', '8', 'X'};
inline constexpr FourCc TAG_VP8L = {'V', 'P', '8', 'L'};
inline constexpr FourCc TAG_ICCP = {'I', 'C', 'C', 'P'};
inline constexpr FourCc TAG_EXIF = {'E', 'X', 'I', 'F'};
inline constexpr FourCc TAG_XMP = {'X', 'M', 'P', ' '};

// "RIFF", a size to be filled in, "WEBP".
void start_riff(Bytes& out);

// Appends bytes in pieces of 1024 with a work check after every full piece.
CodecResult<void> extend_with_output_checkpoint(Bytes& out, std::span<const std::uint8_t> bytes,
                                                const WorkToken* token);

// Tag, length, payload and a pad byte after an odd payload.
CodecResult<void> write_chunk_with_prefix(Bytes& out, const FourCc& tag, std::span<const std::uint8_t> payload,
                                          const WorkToken* token);

// Writes the RIFF size (length - 8) into bytes 4..7, refusing files whose
// size does not fit the field.
CodecResult<Bytes> finish_riff_with_options(Bytes buffer);

}  // namespace kestrine::codecs::webp::encode
