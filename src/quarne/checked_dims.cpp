#include "quarne/checked_dims.h"

#include "common/format.h"
#include "quarne/telemetry_counters.h"

namespace quarne {

std::string max_pixels_message(std::uint64_t pixel_count) {
  return common::format(
      "image size {} exceeds MAX_PIXELS ({}) \u2014 increase limit with "
      "CheckedDims::set_max_pixels()",
      pixel_count, MAX_PIXELS);
}

Result<void> check_pixel_limit(std::uint32_t width, std::uint32_t height) {
  // Both factors are below 2^32, so the 64-bit product cannot wrap.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(pixels)));
  return {};
}

Result<CheckedDims> CheckedDims::create(std::uint32_t width, std::uint32_t height,
                                        std::uint8_t channels) {
  if (width == 0 || height == 0)
    return fail(ZudError::dimension(
        common::format("image dimensions cannot be zero: {}\u00d7{}", width, height)));
  if (channels == 0) return fail(ZudError::dimension("channel count cannot be zero"));
  if (auto limit = check_pixel_limit(width, height); !limit) return fail(std::move(limit.error()));
  const std::uint64_t pixels = std::uint64_t{width} * height;
  return CheckedDims{pixels, pixels * channels, width, height, channels};
}

Result<raster::ByteSamples> CheckedDims::alloc_buffer() const {
  if (byte_len > SIZE_MAX) return fail(raster::allocation_error(byte_len));
  auto buf = raster::zeroed_bytes(static_cast<std::size_t>(byte_len));
  if (!buf) return buf;
  record_pipeline_allocation(byte_len);
  return buf;
}

}  // namespace quarne
