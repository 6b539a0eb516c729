// Lossless (VP8L) bitstreams: the header, the entropy-coded images with
// their colour cache, meta prefix codes and back-references, and the
// inverse transforms. Pixels are four bytes red, green, blue, alpha.
#pragma once
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/huffman.h"
#include "kestrine/codecs/webp/riff.h"

namespace kestrine::codecs::webp {

// (dx, dy) of the 120 short distance codes; distance = dx + dy * width.
inline constexpr std::array<std::array<std::int8_t, 2>, 120> DISTANCE_MAP = {{
    {0, 1},  {1, 0},  {1, 1},  {-1, 1}, {0, 2},  {2, 0},  {1, 2},  {-1, 2}, {2, 1},  {-2, 1},
    {2, 2},  {-2, 2}, {0, 3},  {3, 0},  {1, 3},  {-1, 3}, {3, 1},  {-3, 1}, {2, 3},  {-2, 3},
    {3, 2},  {-3, 2}, {0, 4},  {4, 0},  {1, 4},  {-1, 4}, {4, 1},  {-4, 1}, {3, 3},  {-3, 3},
    {2, 4},  {-2, 4}, {4, 2},  {-4, 2}, {0, 5},  {3, 4},  {-3, 4}, {4, 3},  {-4, 3}, {5, 0},
    {1, 5},  {-1, 5}, {5, 1},  {-5, 1}, {2, 5},  {-2, 5}, {5, 2},  {-5, 2}, {4, 4},  {-4, 4},
    {3, 5},  {-3, 5}, {5, 3},  {-5, 3}, {0, 6},  {6, 0},  {1, 6},  {-1, 6}, {6, 1},  {-6, 1},
    {2, 6},  {-2, 6}, {6, 2},  {-6, 2}, {4, 5},  {-4, 5}, {5, 4},  {-5, 4}, {3, 6},  {-3, 6},
    {6, 3},  {-6, 3}, {0, 7},  {7, 0},  {1, 7},  {-1, 7}, {5, 5},  {-5, 5}, {7, 1},  {-7, 1},
    {4, 6},  {-4, 6}, {6, 4},  {-6, 4}, {2, 7},  {-2, 7}, {7, 2},  {-7, 2}, {3, 7},  {-3, 7},
    {7, 3},  {-7, 3}, {5, 6},  {-5, 6}, {6, 5},  {-6, 5}, {8, 0},  {4, 7},  {-4, 7}, {7, 4},
    {-7, 4}, {8, 1},  {8, 2},  {6, 6},  {-6, 6}, {8, 3},  {5, 7},  {-5, 7}, {7, 5},  {-7, 5},
    {8, 4},  {6, 7},  {-6, 7}, {7, 6},  {-7, 6}, {8, 5},  {7, 7},  {-7, 7}, {8, 6},  {8, 7},
}};

// The five codes of one group: green (with lengths and cache indices), red,
// blue, alpha, distance.
using HuffmanGroup = std::array<HuffmanTree, 5>;

struct HuffmanInfo {
  std::vector<std::uint16_t> meta_image;  // group index per block, row by row
  std::vector<HuffmanGroup> groups;
  std::uint32_t huffman_xsize = 1;
  std::uint32_t huffman_ysize = 1;
  std::uint32_t bits = 0;
  std::uint32_t mask = 0xFFFF;
};

enum class TransformType : std::uint8_t { Predictor = 0, CrossColor, SubtractGreen, ColorIndexing };

struct Transform {
  std::uint32_t size_bits = 0;    // predictor and cross colour
  std::uint32_t table_size = 0;   // colour indexing
  std::vector<std::uint8_t> image;  // sub-image of the predictor and cross colour
};

class LosslessDecoder {
 public:
  explicit LosslessDecoder(BoundedReader source) { br_.source = source; }

  // Reads the 5-byte header; the size must be the expected one. Returns the alpha hint.
  DecodeResult<bool> read_frame_header(std::uint32_t width, std::uint32_t height);
  // Header, transforms and image, RGBA into out (4 * width * height bytes).
  DecodeResult<void> decode_frame(std::uint32_t width, std::uint32_t height,
                                  std::span<std::uint8_t> out);
  // The same, keeping red, green and blue: out must hold 4 * width * height
  // bytes and its first 3 * width * height hold the result.
  DecodeResult<void> decode_frame_rgb(std::uint32_t width, std::uint32_t height,
                                      std::span<std::uint8_t> out);

  // For streams without a header (alpha planes).
  void set_size(std::uint32_t width, std::uint32_t height) {
    width_ = width;
    height_ = height;
  }
  DecodeResult<std::uint32_t> read_transforms();
  void apply_transforms(std::span<std::uint8_t> pixels, std::uint32_t xsize);
  DecodeResult<void> decode_image_stream(std::uint32_t xsize, std::uint32_t ysize, bool is_argb_img,
                                         std::span<std::uint8_t> out);

  // Exposed for tests of the prefix-code layer.
  DecodeResult<HuffmanTree> read_prefix_code(std::uint32_t alphabet_size);
  DecodeResult<std::uint32_t> read_color_cache();
  LosslessBitReader& bit_reader() { return br_; }
  // The transforms read so far, in stream order.
  const std::vector<TransformType>& transform_order() const { return transform_order_; }
  const std::optional<Transform>& transform(TransformType t) const { return transforms_[static_cast<std::size_t>(t)]; }

 private:
  DecodeResult<void> read_huffman_code_lengths(std::span<const std::uint16_t, 19> code_length_lengths,
                                               std::uint32_t num_symbols,
                                               std::span<std::uint16_t> code_lengths);
  DecodeResult<HuffmanInfo> read_huffman_codes(bool read_meta, std::uint32_t xsize,
                                               std::uint32_t ysize, std::uint32_t cache_bits);
  DecodeResult<void> decode_pixels(const HuffmanInfo& info, std::uint32_t xsize,
                                   std::uint32_t ysize, std::uint32_t cache_bits,
                                   std::span<std::uint8_t> out);
  DecodeResult<std::vector<std::uint8_t>> decode_sub_image(std::uint32_t xsize, std::uint32_t ysize);

  void undo_predictor(const Transform& t, std::span<std::uint8_t> px, std::uint32_t w) const;
  void undo_cross_color(const Transform& t, std::span<std::uint8_t> px, std::uint32_t w) const;
  void undo_color_indexing(const Transform& t, std::span<std::uint8_t> px) const;

  LosslessBitReader br_;
  std::array<std::optional<Transform>, 4> transforms_{};
  std::vector<TransformType> transform_order_;
  std::array<std::uint32_t, 256> color_table_{};  // RGBA words
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// Pixels as little-endian words: red in the low byte, alpha in the high one.
inline std::uint32_t load_px(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline void store_px(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

}  // namespace kestrine::codecs::webp
