// GIF reading: the byte cursor and field readers, LZW decoding, the
// per-image decoder and the whole-file decode driver.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/outcome.h"

namespace kestrine::codecs::gif {

// Frames and running canvases above this many pixels are refused.
inline constexpr std::uint64_t MAX_PIXELS = 178'956'970;
inline constexpr const char* BOMB_MESSAGE =
    "GIF frame expands beyond Quarne's decompression-bomb limit";

inline constexpr std::uint8_t EXTENSION = 0x21;
inline constexpr std::uint8_t IMAGE = 0x2C;
inline constexpr std::uint8_t TRAILER = 0x3B;
inline constexpr std::uint8_t GRAPHIC_CONTROL = 0xF9;
inline constexpr std::uint8_t APPLICATION = 0xFF;

// The error of a failed result, moved out to be returned.
template <class T>
std::unexpected<CodecError> fail(CodecResult<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// Bytes of a colour table whose packed size field is `packed & 7`.
constexpr std::uint64_t color_table_len(std::uint8_t packed) {
  return std::uint64_t{3} << ((packed & 7) + 1);
}

// Bounds-checked reader over a whole file; a short read asks for the input
// length that would have satisfied it.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data, std::uint64_t position = 0)
      : data_(data), pos_(position) {}

  std::uint64_t position() const { return pos_; }
  bool at_end() const { return pos_ >= data_.size(); }
  std::span<const std::uint8_t> data() const { return data_; }

  CodecResult<std::uint8_t> read_u8();
  CodecResult<std::uint16_t> read_u16();
  CodecResult<void> skip(std::uint64_t n);
  CodecResult<std::span<const std::uint8_t>> read_bytes(std::uint64_t n);
  // A sub-block chain through its zero terminator; the payload without the
  // length bytes.
  CodecResult<std::vector<std::uint8_t>> read_sub_blocks();
  // Skips a chain; its payload length.
  CodecResult<std::uint64_t> skip_sub_blocks();

 private:
  // Walks a chain from the cursor; the payload length, cursor unmoved.
  CodecResult<std::uint64_t> chain_payload(std::uint64_t& end) const;

  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;
};

// "GIF87a" or "GIF89a" at the start.
CodecResult<void> check_signature(std::span<const std::uint8_t> data);

struct ScreenDescriptor {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t background = 0;
  std::optional<std::span<const std::uint8_t>> global_table;
};

// A colour table when bit 7 of `packed` says one follows.
CodecResult<std::optional<std::span<const std::uint8_t>>> read_color_table(Input& input,
                                                                           std::uint8_t packed);

// Left, top, width and height of an image descriptor.
CodecResult<std::array<std::uint16_t, 4>> read_rectangle(Input& input);

// The logical screen descriptor and global table, with the cursor at 6.
CodecResult<ScreenDescriptor> read_screen_descriptor(Input& input);

struct GraphicControl {
  bool transparent = false;
  std::uint8_t transparent_index = 0;
  std::uint8_t disposal = 0;
  std::uint8_t disposal_raw = 0;
  std::uint16_t delay = 0;
  bool had_extra_sub_blocks = false;
  bool block_size_not_four = false;
};

// Called with the cursor just past the 0xF9 label.
CodecResult<GraphicControl> read_graphic_control(Input& input);

// Exactly `expected` indices from one image's LZW payload. A null token
// makes no checks.
CodecResult<std::vector<std::uint8_t>> decode_lzw(std::span<const std::uint8_t> data,
                                                  std::uint8_t min_code_size, std::size_t expected,
                                                  const WorkToken* token = nullptr);

// Rows of an interlaced image in display order.
CodecResult<std::vector<std::uint8_t>> deinterlace(std::span<const std::uint8_t> pixels,
                                                   std::uint32_t width, std::uint32_t height);

// The output row of each input row of an interlaced image, in input order.
template <class F>
void for_each_interlaced_row(std::uint32_t height, F&& f) {
  static constexpr std::uint32_t START[4] = {0, 4, 2, 1};
  static constexpr std::uint32_t STEP[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (std::uint64_t y = START[pass]; y < height; y += STEP[pass]) f(static_cast<std::uint32_t>(y));
}

struct DecodedGifImage {
  DecodedImage image;
  std::uint16_t left = 0;
  std::uint16_t top = 0;
  bool interlaced = false;
};

// One image, with the cursor just past its 0x2C byte.
CodecResult<DecodedGifImage> decode_image(Input& input,
                                          std::optional<std::span<const std::uint8_t>> global_table,
                                          bool transparent, std::uint8_t transparent_index,
                                          SequenceDecodeBudget* budget, const WorkToken* token);

// True when entry i is (i, i, i) for every entry.
bool is_grey_ramp(std::span<const std::uint8_t> table);

struct GifDecoded {
  DecodedImage image;
  std::uint64_t consumed = 0;
  std::vector<Diagnostic> diagnostics;
};

namespace decode {
// Decodes and checks every image; returns the first, placed on the canvas
// that inspection reports (the logical screen grown to hold every image).
CodecResult<GifDecoded> decode(std::span<const std::uint8_t> data, const WorkToken* token);
}  // namespace decode

}  // namespace kestrine::codecs::gif
