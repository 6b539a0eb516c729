// Images from raw interleaved bytes and back: the one constructor from raw
// bytes and the three byte exports.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::image {

// `data` is borrowed and copied once.
Result<Image> frombytes_with_data(std::string_view mode, std::uint32_t width,
                                  std::uint32_t height, std::span<const std::uint8_t> data);
// `data` is handed over; a vector of exactly the needed length becomes the
// storage without a copy.
Result<Image> frombytes_with_data(std::string_view mode, std::uint32_t width,
                                  std::uint32_t height, raster::ByteSamples&& data);

// The image in its own raw mode.
Result<Bytes> tobytes(const Image& img);
// The image in a named raw mode: indices for a paletted image, byte-swapped
// pairs for "I;16B", packed rows for "1" over 8-bit grey, else the storage
// bytes as they lie. The raw mode is not validated here.
Result<Bytes> tobytes_formatted(const Image& img, std::string_view raw_mode);
// Mode "1" as one byte per pixel; every other mode as tobytes.
Result<Bytes> tobytes_unpacked(const Image& img);

}  // namespace quarne::image
