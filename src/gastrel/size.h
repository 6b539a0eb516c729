// Character sizes, pixel sizes and size requests, and the active size the
// interpreter and glyph loaders read.
#pragma once
#include <cstdint>
#include <expected>

#include "gastrel/tables.h"

namespace gastrel {

struct SizeMetrics {
  std::int32_t x_scale = 0;
  std::int32_t y_scale = 0;
  std::int32_t ascender = 0;
  std::int32_t descender = 0;
  std::int32_t height = 0;
  std::int32_t max_advance = 0;
  std::uint32_t x_resolution = 0;
  std::uint32_t y_resolution = 0;
  std::int32_t char_width = 0;
  std::int32_t char_height = 0;
  std::uint16_t x_ppem = 0;
  std::uint16_t y_ppem = 0;
  bool operator==(const SizeMetrics&) const = default;

  // Fails when a ppem reaches 65536.
  static std::optional<SizeMetrics> try_from_char_size(std::int32_t width, std::int32_t height,
                                                       const FontData& data);
  // Falls back to the 1 x 1 pixel size.
  static SizeMetrics from_char_size(std::int32_t width, std::int32_t height, const FontData& data);
  static SizeMetrics from_pixel_size(std::uint16_t width, std::uint16_t height, const FontData& data);
  // Fills the rounded line metrics from the face's own tables.
  SizeMetrics with_face_metrics(const FontData& data) const;
};

enum class SizeRequestType : std::uint8_t { Nominal = 0, RealDim = 1, Bbox = 2, Cell = 3, Scales = 4 };

struct SizeRequest {
  SizeRequestType request_type = SizeRequestType::Nominal;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t horizontal_resolution = 0;
  std::uint32_t vertical_resolution = 0;
};

enum class SizeRequestError : std::uint8_t { ZeroExtent = 0, OutOfRange = 1, ZeroPpem = 2, UnsupportedRequest = 3 };

// Writes the active size of the data from the caller-facing metrics.
void sync_active_size_metrics(FontData& data, const SizeMetrics& m);

// The metrics and scales a sfnt face gets from a request; the face is not touched.
std::expected<SizeMetrics, SizeRequestError> sfnt_size_for_request(const FontData& data, const SizeRequest& req);

}  // namespace gastrel
