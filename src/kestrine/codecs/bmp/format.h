// The BMP container as both the reader and the writer see it: header field
// readers, the compression check, palette views and the choice of the output
// mode for a palette.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::bmp {

using Span = std::span<const std::uint8_t>;

inline constexpr std::size_t FILE_HEADER_LEN = 14;
inline constexpr std::size_t MASKS_AT = 54;   // red, green, blue (and alpha) bit masks
inline constexpr std::uint32_t MAX_SIDE = 16'384;

enum class BmpBitDepth : std::uint8_t { One, Four, Eight, Sixteen, TwentyFour, ThirtyTwo };

namespace bit_depth {
// The depth for a bits-per-pixel field, or Unsupported naming the bits.
CodecResult<BmpBitDepth> from_raw(std::uint16_t bits);
}  // namespace bit_depth

// The two bytes "BM".
CodecResult<void> check_signature(Span in);

// Little-endian fields at absolute offsets; a short input asks for the
// field's end inside a "bmp_field" context.
CodecResult<std::uint16_t> le_u16(Span in, std::size_t at);
CodecResult<std::int32_t> le_i32(Span in, std::size_t at);
CodecResult<std::uint32_t> le_u32(Span in, std::size_t at);

// Refuses compressions other than none, RLE8, RLE4 and bit fields, naming
// what the file holds.
CodecResult<void> validate_compression(std::size_t input_len, std::uint32_t header_size,
                                       std::uint16_t bits, std::uint32_t compression);

// Bytes of one stored row: bits x width padded to whole 32-bit words.
constexpr std::uint64_t row_stride(std::uint32_t bits, std::uint32_t width) {
  return (std::uint64_t{bits} * width + 31) / 32 * 4;
}

// Palette entries as stored: 3 or 4 bytes each, blue in the low byte.
struct PaletteView {
  Span bytes;
  std::size_t entry_size = 4;
  std::size_t size() const { return bytes.size() / entry_size; }
  // The RGB bytes of every entry, red first.
  Bytes rgb() const;
};

// Each entry grey at the level its index stands for: black, white for two
// entries, level i mod 256 for entry i otherwise.
bool is_grey_ramp(const PaletteView& palette);

// The decoded mode of an indexed depth (1, 4 or 8) for its palette. A grey
// mode is chosen only where its levels equal the palette's, so the two-entry
// black, white palette on 8 bits and longer ramps on 1 bit stay indexed, as
// does an RLE-coded 1-bit image (its index bytes are no packed rows). A 4-bit
// ramp reports L8; the decoder refuses it.
ImageMode indexed_mode(std::uint16_t bits, const PaletteView& palette, bool rle);

}  // namespace kestrine::codecs::bmp
