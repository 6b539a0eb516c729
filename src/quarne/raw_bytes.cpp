#include "quarne/raw_bytes.h"

#include "common/format.h"
#include "quarne/checked_dims.h"

namespace quarne::image_utils {

namespace {
template <class B>
Result<raster::DynamicImage> wrap(std::uint32_t w, std::uint32_t h, raster::ByteSamples&& v) {
  auto b = B::from_raw(w, h, std::move(v));
  if (!b) return fail(ZudError::internal("raw byte length checked but refused"));
  return raster::DynamicImage(std::move(*b));
}
}  // namespace

Result<raster::DynamicImage> raw_bytes_to_image_with_empty(std::uint32_t width,
                                                           std::uint32_t height,
                                                           raster::ByteSamples bytes,
                                                           std::uint64_t channels,
                                                           bool allow_empty) {
  if (channels < 1 || channels > 4)
    return fail(ZudError::value(
        common::format("raw_bytes_to_image: unsupported channel count {}", channels)));
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (allow_empty) {
    if (pixels > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(pixels)));
  } else {
    auto dims = CheckedDims::create(width, height, static_cast<std::uint8_t>(channels));
    if (!dims) return fail(std::move(dims.error()));
  }
  const std::uint64_t expected = pixels * channels;
  if (bytes.size() < expected)
    return fail(ZudError::value(
        common::format("raw_bytes_to_image: expected {} bytes for {}\u00d7{}\u00d7{}, got {}",
                       expected, width, height, channels, bytes.size())));
  switch (channels) {
    case 1: return wrap<raster::Luma8Buffer>(width, height, std::move(bytes));
    case 2: return wrap<raster::LumaA8Buffer>(width, height, std::move(bytes));
    case 3: return wrap<raster::Rgb8Buffer>(width, height, std::move(bytes));
    default: return wrap<raster::Rgba8Buffer>(width, height, std::move(bytes));
  }
}

}  // namespace quarne::image_utils
