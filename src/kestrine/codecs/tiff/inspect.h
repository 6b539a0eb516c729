// TIFF header-side reading: primary dimensions, the sample layout and
// palette of the first directory, the inspector and the metadata measure.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kestrine/codecs/tiff/directory.h"
#include "kestrine/types/outcome.h"

namespace kestrine::codecs::tiff {

inline constexpr std::uint64_t MAX_PIXELS = 178'956'970;

enum class Layout : std::uint8_t {
  Gray1 = 0,
  Gray2,
  Gray4,
  Gray8,
  Gray16,
  GrayAlpha8,
  Gray32Int,
  Gray32Float,
  Rgb8,
  Rgba8,
  Palette,
  Cmyk8,
  YCbCr8,
  Gray16Signed,  // SampleFormat 2: widened to 32-bit integers
  Gray16Float,   // SampleFormat 3: inspected as floats, refused by decoding
};

struct SampleLayout {
  Layout kind = Layout::Gray8;
  bool invert = false;     // WhiteIsZero grey of 1 to 8 bits
  std::uint8_t bits = 8;   // Palette only
  std::uint8_t sub_h = 1;  // YCbCr8 only: pixels per chroma sample across
  std::uint8_t sub_v = 1;  // and down
  bool operator==(const SampleLayout&) const = default;
};

struct LayoutAndPalette {
  SampleLayout layout;
  std::optional<ImagePalette> palette;
};

ImageMode output_mode(Layout layout);

CodecResult<std::pair<std::uint32_t, std::uint32_t>> validate_primary_dimensions(const Directory& d);

CodecResult<LayoutAndPalette> layout_and_palette(std::uint64_t photometric, std::uint64_t samples,
                                                 std::uint64_t bits, std::uint64_t sample_format,
                                                 const std::optional<std::vector<std::uint64_t>>& color_map);

// From ExtraSamples: 1 associated, 2 unassociated, otherwise none.
std::optional<AlphaMode> alpha_kind(const Directory& d);

CodecResult<ImageInfo> inspect(Span file);

// Bytes of the file that are not strip or tile payload; 0 when the payload
// counts overlap past the file's extent.
CodecResult<std::uint64_t> measure(Span file);

}  // namespace kestrine::codecs::tiff
