// Per-format encoder options and the output and work limits of an encode.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kestrine/types/image.h"

namespace kestrine {

struct JpegEncodeOptions {
  std::optional<Bytes> exif;
  std::optional<std::uint32_t> restart_rows;  // restart interval in MCU rows
  std::optional<std::uint8_t> quality;        // 75 when absent
  std::optional<bool> progressive;
  std::optional<bool> optimize;
  std::uint8_t subsampling = 3;  // "444", "422", "420", "420"
  bool operator==(const JpegEncodeOptions&) const = default;
};

enum class PngCompression : std::uint8_t { NoCompression = 0, Default, Best, Level };

struct PngEncodeOptions {
  // Requested ancillary chunks.
  bool gama = false;
  bool srgb = false;
  bool phys = false;
  bool text = false;
  bool time = false;
  std::optional<bool> optimize;  // unset reads as false
  std::optional<bool> reserved;  // never read
  std::optional<PngCompression> compression;  // unset means level 6
  std::uint8_t level = 0;                     // used only with Level
  bool operator==(const PngEncodeOptions&) const = default;
};

struct GifEncodeOptions {
  std::uint8_t loop = 2;  // 0 forever, 1 loop_count times, 2 from the sequence
  std::uint16_t loop_count = 0;
  std::uint8_t disposal = 5;  // 0..3 fixed, 4 disposal_value, 5 each frame's own
  std::uint8_t disposal_value = 0;
  std::uint8_t frames = 2;
  std::uint8_t interlace = 2;
  std::uint8_t local_palettes = 2;
  std::uint8_t transparency = 2;
  bool operator==(const GifEncodeOptions&) const = default;
};

struct BmpEncodeOptions {
  bool operator==(const BmpEncodeOptions&) const = default;
};

struct TiffEncodeOptions {
  std::uint8_t predictor = 2;    // 1 horizontal; 0 or 2 none
  std::uint8_t compression = 4;  // 0 none, 1 LZW, 2 Deflate, 3 PackBits, 4 none
  bool operator==(const TiffEncodeOptions&) const = default;
};

struct WebPEncodeOptions {
  std::optional<Bytes> icc;
  std::optional<Bytes> exif;
  std::optional<Bytes> xmp;
  std::optional<std::uint8_t> quality;  // 80 when absent
  std::optional<std::uint8_t> method;   // 4 when absent
  std::optional<bool> lossless;
  bool operator==(const WebPEncodeOptions&) const = default;
};

struct IcoEncodeOptions {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
  bool bmp_payload = false;
  bool operator==(const IcoEncodeOptions&) const = default;
};

struct AvifEncodeOptions {
  bool operator==(const AvifEncodeOptions&) const = default;
};

using EncodeOptions =
    std::variant<JpegEncodeOptions, PngEncodeOptions, GifEncodeOptions, BmpEncodeOptions,
                 TiffEncodeOptions, WebPEncodeOptions, IcoEncodeOptions, AvifEncodeOptions>;

// The format an options record belongs to.
ImageFormat options_format(const EncodeOptions& options);
// The record encode_default passes for a format.
EncodeOptions default_encode_options(ImageFormat format);

struct EncodePolicy {
  std::optional<std::uint64_t> max_output_bytes;
  std::optional<std::uint64_t> work_limit;
};

}  // namespace kestrine
