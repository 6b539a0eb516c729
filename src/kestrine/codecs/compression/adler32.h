// Adler-32 over a byte run, as carried in the zlib trailer.
#pragma once
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::compression {

// Token-free sum, reduced once per 5552-byte chunk.
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

// Continues a sum over the bytes that follow those `adler` covers.
std::uint32_t adler32_update(std::uint32_t adler, std::span<const std::uint8_t> bytes);

// With a token: one work check before each chunk of up to 5552 bytes and one
// after the last, so an empty input costs one check.
CodecResult<std::uint32_t> adler32_with_optional_token(std::span<const std::uint8_t> bytes,
                                                       const WorkToken* token);
CodecResult<std::uint32_t> adler32_with_token(std::span<const std::uint8_t> bytes,
                                              const WorkToken& token);
CodecResult<std::uint32_t> adler32_with(std::span<const std::uint8_t> bytes,
                                        const WorkToken& token);

}  // namespace kestrine::codecs::compression
