// Decoded images and the records that travel with them: pixel layout,
// colour type, palette, retained metadata and source descriptions.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrine/types/error.h"
#include "kestrine/types/format.h"

namespace kestrine {

using Bytes = std::vector<std::uint8_t>;

enum class ColorType : std::uint8_t {
  L8 = 0,
  La8,
  Rgb8,
  Rgba8,
  Cmyk8,
  L16,
  La16,
  Rgb16,
  Rgba16,
  Rgb32F,
  Rgba32F,
  L32F,
  L32I,
};
std::string_view debug_name(ColorType c);

// Byte layout of decoded pixels: rows top to bottom, samples interleaved,
// wide samples little-endian.
enum class ImageMode : std::uint8_t {
  L1 = 0,  // packed, one bit per pixel, rows padded to whole bytes
  P8,
  L8,
  La8,
  Rgb8,
  Rgba8,
  Cmyk8,
  L16,
  La16,
  Rgb16,
  Rgba16,
  Rgb32F,
  Rgba32F,
  F32,
  I32,
};
std::string_view debug_name(ImageMode m);
// Bytes per pixel; 0 for the packed L1 layout.
std::uint32_t bytes_per_pixel(ImageMode m);
ColorType expected_color_type(ImageMode m);

struct ImagePalette {
  Bytes rgb;    // three bytes per entry
  Bytes alpha;  // leading entries only; may be shorter than the entry count

  static ImageResult<ImagePalette> create(Bytes rgb, Bytes alpha);
  static ImageResult<void> validate(std::size_t rgb_len, std::size_t alpha_len);
  std::size_t entry_count() const { return rgb.size() / 3; }

  bool operator==(const ImagePalette&) const = default;
};

struct MetadataEntry {
  Bytes key;
  Bytes value;
  bool operator==(const MetadataEntry&) const = default;
};

struct OpaqueBlock {
  Bytes key;
  Bytes payload;
  std::uint8_t kind = 0;
  bool operator==(const OpaqueBlock&) const = default;
};

struct IccProfile {
  Bytes name;
  Bytes data;  // compression method byte and compressed profile, as stored
  bool operator==(const IccProfile&) const = default;
};

struct SourceColor {
  std::optional<IccProfile> icc;
  std::optional<std::uint32_t> gamma;  // gamma x 100000
  std::optional<bool> reserved0;
  // white x, white y, red x, red y, green x, green y, blue x, blue y (x 100000)
  std::optional<std::array<std::uint32_t, 8>> chromaticities;
  std::optional<std::uint32_t> reserved1;
  std::optional<std::uint32_t> reserved2;
  std::optional<std::uint8_t> srgb_intent;  // 0..3
  std::optional<std::uint8_t> reserved3;
  bool operator==(const SourceColor&) const = default;
};

enum class ByteOrder : std::uint8_t { Little = 0, Big, NotApplicable };
enum class AlphaMode : std::uint8_t { Straight = 0, Premultiplied, Keyed, Other };

// What the container carried besides pixels and colour. The reserved lists
// are produced by nobody here but are carried intact.
struct SourceDescriptor {
  using U32x3 = std::array<std::uint32_t, 3>;
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> reserved_pairs;
  std::optional<std::vector<U32x3>> reserved_triples_a;
  std::optional<std::vector<U32x3>> reserved_triples_b;
  std::optional<std::vector<U32x3>> reserved_triples_c;
  std::optional<std::vector<std::tuple<Bytes, Bytes, std::uint32_t>>> reserved_named_blobs;
  std::optional<std::vector<std::tuple<Bytes, std::uint64_t, std::uint8_t>>> reserved_named_sizes;
  std::optional<std::vector<std::array<std::uint32_t, 6>>> reserved_sextets;
  std::optional<std::vector<std::tuple<Bytes, std::uint32_t, std::uint16_t>>> reserved_tagged;
  std::optional<std::vector<std::tuple<std::vector<std::array<std::uint8_t, 16>>, std::uint32_t,
                                       std::uint8_t>>>
      reserved_records;
  std::optional<std::vector<std::uint32_t>> reserved_values;
  std::optional<std::pair<std::vector<std::array<std::uint8_t, 4>>, std::uint64_t>> reserved_codes;
  std::optional<std::uint64_t> reserved_a;
  std::optional<bool> reserved_b;
  std::optional<std::uint64_t> reserved_c;
  ByteOrder byte_order = ByteOrder::NotApplicable;
  std::optional<AlphaMode> alpha_mode;
  bool operator==(const SourceDescriptor&) const = default;
};

struct Hotspot {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const Hotspot&) const = default;
};

// A decoded still image; also the input of every encoder.
// Pixel bytes the caller keeps, laid out as DecodedImage::pixels for `mode`.
struct PixelsView {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ImageMode mode = ImageMode::L8;

  // The size checks of DecodedImage::validate.
  ImageResult<void> validate() const;
};

struct DecodedImage {
  Bytes pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ImageMode mode = ImageMode::L8;
  ColorType color_type = ColorType::L8;
  std::optional<ImagePalette> palette;
  std::vector<MetadataEntry> metadata;
  std::vector<OpaqueBlock> opaque_blocks;
  SourceDescriptor source;
  SourceColor source_color;
  std::optional<Hotspot> hotspot;

  ImageResult<void> validate() const;
  PixelsView view() const { return {pixels, width, height, mode}; }

  DecodedImage with_palette(std::optional<ImagePalette> p) &&;
  DecodedImage with_metadata(std::vector<MetadataEntry> m) &&;
  DecodedImage with_opaque_blocks(std::vector<OpaqueBlock> b) &&;
  DecodedImage with_source_color(SourceColor c) &&;

  bool operator==(const DecodedImage&) const = default;
};

}  // namespace kestrine
