// PNG decoding: the chunk walk, the image-data stage and the diagnostics
// and retained chunks that travel with the image.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/png/chunks.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/outcome.h"

namespace kestrine::codecs::png {

struct PngDecoded {
  DecodedImage image;
  std::uint64_t consumed = 0;  // just after IEND, or the input length without it
  std::vector<Diagnostic> diagnostics;
};

namespace decode {
// Decodes a whole PNG file to its default image.
CodecResult<PngDecoded> decode(std::span<const std::uint8_t> data, const WorkToken* token);
}  // namespace decode

// --- image data ---

struct ImageDataParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t color_type = 0;
  std::uint8_t bit_depth = 8;
  ColorType color = ColorType::L8;
  ImageMode mode = ImageMode::L8;
  std::uint8_t channels = 1;
  std::uint8_t interlace = 0;
  // Sixteen-bit RGB pixels equal to this key get alpha 0, others 255.
  std::optional<ColorKey> alpha_key;
};

struct ImageDataResult {
  DecodedImage image;
  bool limit_reached = false;  // the zlib stream held more than the image
};

// Inflates the IDAT payloads (in file order, as one zlib stream), reverses
// the row filters and writes the pixels in the layout of the output mode.
CodecResult<ImageDataResult> decode_image_data_with_status(
    const ImageDataParams& params, std::span<const std::span<const std::uint8_t>> data,
    std::optional<std::span<const std::uint8_t>> plte,
    std::optional<std::span<const std::uint8_t>> trns, const WorkToken* token);

// --- diagnostics and retained chunks ---

Diagnostic png_diagnostic(std::string_view code, std::optional<std::uint64_t> offset,
                          DiagnosticClass cls = DiagnosticClass::Container);

struct RetainedPayload {
  std::span<const std::uint8_t> bytes;
  std::uint64_t offset = 0;
};

void record_palette_shape_diagnostics(std::uint8_t color_type,
                                      const std::optional<RetainedPayload>& plte,
                                      const std::optional<RetainedPayload>& trns,
                                      std::optional<std::uint64_t> first_idat,
                                      std::vector<Diagnostic>& diagnostics);
void record_oversized_scanline_diagnostic(std::optional<std::uint64_t> first_idat,
                                          std::vector<Diagnostic>& diagnostics);

enum class Retention : std::uint8_t { Keep, Drop };
// Tests compressed text and profile chunks by inflating them; a stream that
// does not expand drops the chunk with a diagnostic.
CodecResult<Retention> record_invalid_compressed_metadata(const Chunk& chunk,
                                                          std::vector<Diagnostic>& diagnostics);
void retain_color_chunk(const ChunkType& type, std::span<const std::uint8_t> payload,
                        SourceColor& color, std::vector<MetadataEntry>& metadata);
CodecResult<void> parse_frame_control(std::span<const std::uint8_t> payload, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t& expected_sequence);

}  // namespace kestrine::codecs::png
