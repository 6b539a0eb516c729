// Pixel-level steps of the lossless frame: the grey test, subtract green,
// and colour indexing (the table's order and coding, and the packing of
// pixels into index words).
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/native/encoder/bit_writer.h"
#include "kestrine/codecs/webp/native/encoder/image_stream.h"

namespace kestrine::codecs::webp::native {

// True when every pixel has red = green = blue; stops at the first that
// has not.
CodecResult<bool> pixels_are_grayscale_with_checkpoint(std::span<const std::uint32_t> pixels,
                                                       const WorkToken* token);

// Red and blue become red - green and blue - green.
EncodeStep subtract_green_with_checkpoint(std::span<std::uint32_t> pixels, const WorkToken* token);

// log2 of the indices per packed word for a table of n colours: 8 of 1 bit,
// 4 of 2, 2 of 4 or 1 of 8.
inline unsigned index_xbits(std::size_t n) { return n <= 2 ? 3 : n <= 4 ? 2 : n <= 16 ? 1 : 0; }

// Packs each row's indices into words of alpha 255 with the indices in the
// green byte, the leftmost pixel lowest; bits past a row's end stay 0.
// index(x, y, out) gives pixel (x, y)'s index; row(y) runs before each row.
// A word is stored only after its pixels are read, so out may be the
// pixel array itself.
template <class Row, class Index>
EncodeStep pack_indices(std::uint32_t* out, std::uint32_t width, std::uint32_t height, unsigned xbits, Row row,
                        Index index) {
  const std::uint32_t per_word = 1u << xbits, index_bits = 8u >> xbits;
  const std::uint32_t packed_width = (width + per_word - 1) >> xbits;
  for (std::uint32_t y = 0; y < height; ++y) {
    WEBP_ENC_TRY(row(y));
    for (std::uint32_t j = 0; j < packed_width; ++j) {
      std::uint32_t green = 0;
      for (std::uint32_t k = 0; k < per_word && j * per_word + k < width; ++k) {
        std::uint32_t v = 0;
        WEBP_ENC_TRY(index(j * per_word + k, y, v));
        green |= v << (k * index_bits);
      }
      out[std::size_t{y} * packed_width + j] = 0xFF000000u | green << 8;
    }
  }
  return {};
}

// Puts the palette in the order that codes it best: unchanged when every
// channel only rises or only falls along it, else nearest-first from
// transparent black. Returns the number of entries to write: one fewer
// when 18 or more colours end in transparent black, which a decoder gives
// for the index just past the table.
CodecResult<std::size_t> reorder_palette(std::vector<std::uint32_t>& palette, const WorkToken* token);

// Writes the colour-indexing transform with its table and packs the pixels
// in place; returns the packed width. Every pixel's colour is in the
// palette (at most 256 colours).
CodecResult<std::uint32_t> apply_palette(BitWriter& w, std::span<std::uint32_t> pixels, std::uint32_t width,
                                         std::uint32_t height, std::vector<std::uint32_t> palette, Bytes& trial,
                                         TokenStreamScratch& scratch, const WorkToken* token);

}  // namespace kestrine::codecs::webp::native
