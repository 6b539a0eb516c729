// What inspection and decoding hand back: the header-only description, the
// decode outcome and its non-fatal diagnostics.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrine/types/format.h"
#include "kestrine/types/image.h"

namespace kestrine {

struct ImageInfo {
  ImageFormat format = ImageFormat::Png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ImageMode mode = ImageMode::L8;
  std::uint8_t bit_depth = 8;
  std::optional<ImagePalette> palette;
  std::uint32_t frame_count = 1;
  bool frame_count_complete = true;
  bool container_complete = true;
  bool animated = false;
  std::optional<Hotspot> hotspot;
  SourceDescriptor source;
  SourceColor source_color;
  // The colour key of a grey or RGB image (grey repeats its one value) in
  // its decoded pixels' values: pixels equal to it are transparent.
  std::optional<std::array<std::uint16_t, 3>> color_key;
  bool operator==(const ImageInfo&) const = default;
};

enum class DiagnosticClass : std::uint8_t {
  Container = 0,           // irregularities tolerated inside the container
  CompressedMetadata = 1,  // compressed ancillary data that failed to expand
  TrailingInput = 2,
};

struct Diagnostic {
  std::optional<std::uint64_t> offset;
  std::string_view code;  // static text, e.g. "png_IDAT_crc"
  DiagnosticClass diagnostic_class = DiagnosticClass::Container;
  std::optional<CodecStage> stage;
  ImageFormat format = ImageFormat::Png;
  bool operator==(const Diagnostic&) const = default;
};

struct DecodeOutcome {
  bool end_known = false;
  std::uint64_t consumed = 0;
  DecodedImage image;
  std::vector<Diagnostic> diagnostics;
  ImageFormat format = ImageFormat::Png;
};

}  // namespace kestrine
