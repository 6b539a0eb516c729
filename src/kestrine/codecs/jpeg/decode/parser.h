// The JPEG marker walk: frame header, tables, scans with the byte ranges
// of their entropy data, restart interval and the retained APPn/COM
// segments. No pixels are decoded here.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/jpeg/decode/entropy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::jpeg {

struct JpegComponent {
  std::uint8_t id = 0;
  std::uint8_t h = 1;
  std::uint8_t v = 1;
  std::uint8_t tq = 0;
};

struct ScanComponent {
  std::uint8_t index = 0;  // position in JpegInfo::components
  std::uint8_t td = 0;
  std::uint8_t ta = 0;
};

using QuantTable = std::array<std::uint16_t, 64>;  // zig-zag order
using HuffSlots = std::array<HuffHandle, 4>;

struct ScanInfo {
  std::vector<ScanComponent> components;
  HuffSlots dc_tables;  // with several scans: the tables in force at this SOS
  HuffSlots ac_tables;
  std::size_t data_start = 0;
  std::size_t data_end = 0;
  std::uint16_t restart_interval = 0;
  std::uint8_t ss = 0, se = 0, ah = 0, al = 0;
};

struct JpegInfo {
  std::vector<JpegComponent> components;
  std::array<std::optional<QuantTable>, 4> quant_tables;
  HuffSlots dc_tables;
  HuffSlots ac_tables;
  std::vector<ScanComponent> frame_scan;
  std::vector<ScanInfo> scans;
  std::vector<MetadataEntry> segments;
  std::size_t entropy_start = 0;
  std::size_t entropy_end = 0;
  std::optional<std::uint8_t> adobe_transform;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t restart_interval = 0;
  bool has_restart_markers = false;
  bool progressive = false;
  std::uint8_t component_count = 0;
  std::uint8_t max_h = 1;
  std::uint8_t max_v = 1;
};

CodecResult<JpegInfo> parse_jpeg(std::span<const std::uint8_t> data);

// SOI and RST0..RST7 stand alone: every marker walk steps over them
// without reading a length.
constexpr bool is_standalone_marker(std::uint8_t code) {
  return code == 0xD8 || (code >= 0xD0 && code <= 0xD7);
}

// Offset of the first FF D9 at or after start.
CodecResult<std::size_t> find_eoi(std::span<const std::uint8_t> data, std::size_t start);

namespace detail {
constexpr std::array<std::uint8_t, 64> make_zigzag() {
  std::array<std::uint8_t, 64> z{};
  int row = 0, col = 0;
  for (int k = 0; k < 64; ++k) {
    z[k] = static_cast<std::uint8_t>(row * 8 + col);
    if ((row + col) % 2 == 0) {  // moving up and right
      if (col == 7) ++row;
      else if (row == 0) ++col;
      else --row, ++col;
    } else {  // moving down and left
      if (row == 7) ++col;
      else if (col == 0) ++row;
      else ++row, --col;
    }
  }
  return z;
}
}  // namespace detail

// Natural (row-major) index of zig-zag index k.
inline constexpr std::array<std::uint8_t, 64> ZIGZAG = detail::make_zigzag();

}  // namespace kestrine::codecs::jpeg
