// PNG framing: signature, CRC-checked chunks, the chunk iterator and the
// small header helpers shared by inspection, decoding and the policy walk.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kestrine/codecs/byte_order.h"
#include "kestrine/codecs/error.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::png {

inline constexpr std::array<std::uint8_t, 8> SIGNATURE = {0x89, 0x50, 0x4E, 0x47,
                                                           0x0D, 0x0A, 0x1A, 0x0A};
// Largest width x height any PNG path accepts.
inline constexpr std::uint64_t MAX_PIXELS = 178'956'970;

using ChunkType = std::array<std::uint8_t, 4>;

constexpr ChunkType chunk_type(const char (&s)[5]) {
  return {static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]),
          static_cast<std::uint8_t>(s[2]), static_cast<std::uint8_t>(s[3])};
}
inline constexpr ChunkType IHDR = chunk_type("IHDR");
inline constexpr ChunkType IDAT = chunk_type("IDAT");
inline constexpr ChunkType IEND = chunk_type("IEND");
inline constexpr ChunkType PLTE = chunk_type("PLTE");
inline constexpr ChunkType TRNS = chunk_type("tRNS");
inline constexpr ChunkType ACTL = chunk_type("acTL");
inline constexpr ChunkType FCTL = chunk_type("fcTL");
inline constexpr ChunkType FDAT = chunk_type("fdAT");

// Case bits of the type letters.
constexpr bool is_ancillary(const ChunkType& t) { return (t[0] & 0x20) != 0; }
constexpr bool has_reserved_bit(const ChunkType& t) { return (t[2] & 0x20) != 0; }
constexpr bool is_safe_to_copy(const ChunkType& t) { return (t[3] & 0x20) != 0; }

// CRC-32 over the type bytes followed by the payload.
std::uint32_t chunk_crc(const ChunkType& type, std::span<const std::uint8_t> payload);
bool has_signature(std::span<const std::uint8_t> data);

struct Chunk {
  std::span<const std::uint8_t> payload;
  std::uint32_t length = 0;
  std::uint64_t offset = 0;  // position of the length field
  ChunkType type{};
  bool crc_ok = true;
};

// Walks chunks from a starting position. CRC mismatches are errors until the
// first IDAT and reported as crc_ok = false from it on.
class Chunks {
 public:
  Chunks(std::span<const std::uint8_t> input, std::size_t position)
      : input_(input), pos_(position) {}

  // Nothing at the end of the input or after an error; otherwise one chunk
  // or one error located at the chunk's offset.
  std::optional<CodecResult<Chunk>> next();
  std::size_t position() const { return pos_; }

 private:
  CodecResult<Chunk> read_at(std::size_t p);

  std::span<const std::uint8_t> input_;
  std::size_t pos_;
  bool finished_ = false;
  bool idat_seen_ = false;
};

struct RawChunk {
  std::span<const std::uint8_t> payload;
  std::uint32_t length = 0;
  ChunkType type{};
  std::size_t end = 0;
};
// One chunk for inspection: the CRC of IDAT is not examined.
CodecResult<RawChunk> read_chunk(std::span<const std::uint8_t> input, std::size_t position);

// What decoding produces for an IHDR colour type and bit depth.
struct PixelLayout {
  ImageMode mode;
  ColorType color;
  std::uint8_t channels;
};
// Nothing for a colour type and depth PNG does not allow. Sixteen-bit RGB
// with a colour key widens to RGBA: only all 16 bits can tell the key.
std::optional<PixelLayout> pixel_layout(std::uint8_t color_type, std::uint8_t bit_depth,
                                        bool keyed = false);

// The mode decoding produces for an IHDR colour type and bit depth.
CodecResult<ImageMode> png_mode(std::uint8_t color_type, std::uint8_t bit_depth, bool keyed = false);

using ColorKey = std::array<std::uint16_t, 3>;
// The colour key a tRNS payload gives a grey (one value) or RGB image, as
// sample values of the file's depth. None for other colour types, for a
// payload of the wrong length and for values the depth cannot hold, which
// no pixel could match.
std::optional<ColorKey> color_key(std::uint8_t color_type, std::uint8_t bit_depth,
                                  std::span<const std::uint8_t> trns);
// The key in the decoded pixels' own values, for the image's transparency:
// grey of depths 1 to 4 scaled as its pixels are; none where decoding has
// already turned the key into alpha.
std::optional<ColorKey> decoded_color_key(std::uint8_t color_type, std::uint8_t bit_depth,
                                          const ColorKey& key);

// APNG sequence numbers as inspection checks them.
CodecResult<void> consume_sequence(std::uint32_t sequence, std::uint32_t& expected);

}  // namespace kestrine::codecs::png
