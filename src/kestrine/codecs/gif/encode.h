// GIF writing: frame preparation (palette choice), frame coalescing, the
// LZW encoder and the sequence writer behind the one-frame entries.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/codecs/encode_options.h"
#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/sequence.h"

namespace kestrine::codecs::gif {

struct PreparedImage {
  Bytes palette;  // RGB triples, at most 256 entries
  Bytes indices;  // one per pixel
  std::optional<std::uint8_t> transparent_index;
  bool operator==(const PreparedImage&) const = default;
};

// One still image in indexed form, palette chosen by its mode.
CodecResult<PreparedImage> prepare_image_with_token(const DecodedImage& image, const WorkToken* token);

// The frames to write: the first n frames, unchanged renders merged into
// the frame before, later frames cut to their changed rectangle.
CodecResult<std::vector<DecodedFrame>> coalesce_identical_frames_with_token(
    const DecodedSequence& sequence, std::size_t n, bool disposal_imposed,
    std::uint8_t imposed_disposal, const WorkToken* token);

// A frame's disposal method as written; Other carries its raw value.
CodecResult<std::uint8_t> frame_disposal_method(const DecodedFrame& frame);

// Minimum code size byte, then the LZW codes in sub-blocks and a terminator.
CodecResult<void> write_lzw(std::span<const std::uint8_t> indices, const WorkToken* token, Bytes& out);

// Marks pixels whose colour equals the previous frame's as transparent.
void mask_equal_indexed_pixels(std::span<const std::uint8_t> previous_indices,
                               std::span<const std::uint8_t> previous_palette,
                               std::span<std::uint8_t> current_indices,
                               std::span<const std::uint8_t> current_palette,
                               std::uint8_t transparent_index);

CodecResult<Bytes> encode_sequence_with_token(const DecodedSequence& sequence,
                                              const GifEncodeOptions& options, const WorkToken* token);

namespace encode {
CodecResult<Bytes> encode(const DecodedImage& image, const GifEncodeOptions& options);
CodecResult<Bytes> encode_with_token(const DecodedImage& image, const GifEncodeOptions& options,
                                     const WorkToken& token);
}  // namespace encode

}  // namespace kestrine::codecs::gif
