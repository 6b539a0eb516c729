// The RIFF container of WebP files as the decoder reads it: chunk kinds,
// where each kind's payload lies, the kept metadata and unknown chunks, and
// the decoder's error kinds with their conversion to codec errors.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::webp {

enum class DecodingError : std::uint8_t {
  IoError = 0,
  WebpSignatureInvalid,
  ChunkMissing,
  ChunkHeaderInvalid,
  InvalidAlphaPreprocessing,
  InvalidCompressionMethod,
  ImageTooLarge,
  FrameOutsideImage,
  LosslessSignatureInvalid,
  VersionNumberInvalid,
  InvalidColorCacheBits,
  HuffmanError,
  BitStreamError,
  TransformError,
  Vp8MagicInvalid,
  ColorSpaceInvalid,
  InconsistentImageSizes,
  UnsupportedFeature,
  InvalidChunkSize,
  NoMoreFrames,
};
std::string_view debug_name(DecodingError e);

template <class T>
using DecodeResult = std::expected<T, DecodingError>;

// Images above this many pixels are refused before anything is allocated.
inline constexpr std::uint64_t MAX_WEBP_PIXELS = 178'956'970;

struct WebPRiffChunk {
  enum class Kind : std::uint8_t { Riff = 0, Webp, Vp8, Vp8l, Vp8x, Anim, Anmf, Alph, Iccp, Exif, Xmp, Unknown };
  static constexpr std::size_t NAMED = 11;

  Kind kind = Kind::Unknown;
  std::uint32_t code = 0;  // the four code bytes, little-endian; kept for every kind

  static WebPRiffChunk from_fourcc(const std::uint8_t* bytes);
  std::array<std::uint8_t, 4> fourcc() const;
  bool operator==(const WebPRiffChunk& o) const {
    return kind == o.kind && (kind != Kind::Unknown || code == o.code);
  }
};

// A payload range; the end comes from the declared size and may lie past the input.
struct ChunkRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct ExtendedHeader {
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::array<std::uint8_t, 4> background{};  // red, green, blue, alpha
  bool alpha = false;
  bool animation = false;
};

struct KeptChunk {
  std::array<std::uint8_t, 4> code{};
  Bytes payload;
};

struct FrameRect {
  std::uint32_t width = 0, height = 0, x = 0, y = 0;
};

// Frame-reader state: the canvas of the frames drawn so far.
struct AnimationState {
  std::optional<std::vector<std::uint8_t>> canvas;  // RGBA, canvas size
  std::uint64_t next_frame_position = 0;
  std::uint32_t frame_index = 0;
  FrameRect previous;
  bool dispose = true;
};

struct FrameFacts {
  FrameRect rect;
  std::uint32_t duration = 0;
  bool dispose = false;
  bool blend = false;
};

class WebPDecoder {
 public:
  static DecodeResult<WebPDecoder> create(std::span<const std::uint8_t> input);

  std::optional<ChunkRange> range(WebPRiffChunk::Kind k) const {
    return ranges_[static_cast<std::size_t>(k)];
  }
  bool is_animated() const { return extended && extended->animation; }
  // Decodes the next animation frame onto the canvas and copies the canvas
  // to out (canvas size, 4 bytes per pixel with alpha, else 3).
  DecodeResult<FrameFacts> read_frame(std::span<std::uint8_t> out);

  std::span<const std::uint8_t> input;
  std::vector<KeptChunk> metadata_chunks;  // ICCP, EXIF, XMP in file order
  std::vector<KeptChunk> unknown_chunks;
  AnimationState animation;
  std::optional<ExtendedHeader> extended;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_count = 0;
  std::uint16_t loop_count = 1;
  bool has_alpha = false;

 private:
  void enter(WebPRiffChunk::Kind k, ChunkRange r) {
    auto& slot = ranges_[static_cast<std::size_t>(k)];
    if (!slot) slot = r;
  }
  DecodeResult<void> read_container();
  DecodeResult<void> read_extended(std::uint64_t walk_start, std::uint32_t riff_size);
  DecodeResult<void> read_first_frame_chunks(bool animated);

  std::array<std::optional<ChunkRange>, WebPRiffChunk::NAMED> ranges_{};
};

// IoError asks for one byte past the input; the rest are malformed data.
CodecError decode_error(DecodingError e, std::uint64_t input_length,
                        std::optional<std::pair<std::string_view, std::uint64_t>> context = {});

// A reader over one chunk's payload: it ends at the nearer of the chunk's
// end and the input's end. `cut` tells that the chunk runs past the input,
// so running dry there means the input is short.
struct BoundedReader {
  const std::uint8_t* data = nullptr;
  std::size_t pos = 0;
  std::size_t end = 0;
  bool cut = false;

  static BoundedReader over(std::span<const std::uint8_t> input, ChunkRange r);
  std::size_t available() const { return end - pos; }
  DecodeResult<std::uint8_t> read_u8() {
    if (pos >= end) return std::unexpected(DecodingError::IoError);
    return data[pos++];
  }
};

}  // namespace kestrine::codecs::webp
