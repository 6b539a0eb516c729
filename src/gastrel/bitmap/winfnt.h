// Bare Windows FNT resources (versions 2.0 and 3.0): the header as read.
#pragma once
#include <array>
#include <cstdint>

#include "gastrel/bytes.h"
#include "gastrel/size.h"

namespace gastrel {

struct WinFntHeader {
  std::array<std::uint8_t, 16> reserved1{};  // the 16 bytes at 132; zeros past the data
  std::uint32_t size = 0;
  std::array<std::uint8_t, 60> copyright{};
  std::uint32_t device = 0, face = 0, bits_pointer = 0, bits_offset = 0, flags = 0, color_pointer = 0;
  std::uint16_t version = 0, type = 0, points = 0, vert_res = 0, horiz_res = 0, ascent = 0;
  std::uint16_t internal_leading = 0, external_leading = 0, weight = 0, pix_width = 0, pix_height = 0;
  std::uint16_t avg_width = 0, max_width = 0, width_bytes = 0, a_space = 0, b_space = 0, c_space = 0;
  std::uint8_t italic = 0, underline = 0, strike_out = 0, charset = 0, pitch_and_family = 0;
  std::uint8_t first_char = 0, last_char = 0, default_char = 0, break_char = 0, reserved = 0;
  bool operator==(const WinFntHeader&) const = default;
};

// The size a request gives a Windows FNT face: only its own pixel size is accepted.
std::expected<SizeMetrics, SizeRequestError> winfnt_size_for_request(const WinFntHeader& header,
                                                                     const SizeRequest& request);

// Whether data of at least 118 bytes looks like an FNT header apart from its version.
bool has_winfnt_header_shape(Bytes data);

}  // namespace gastrel
