// Nearest-neighbour resizes of the byte layouts (1 to 4 bytes a pixel) over
// the whole image or a source box, their index maps, and the all-zero result
// of a resize whose source has no pixels.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

using IndexMap = std::vector<std::uint64_t>;

// Source index of every target position over the box [start, end) (both
// rounded to single precision): floor of the centre, advanced by repeated
// addition, clamped to the source. None for a size 0 or a non-finite edge.
std::optional<IndexMap> boxed_nearest_indices(std::uint32_t source, std::uint32_t target,
                                              double start, double end);

// Whether boxed_nearest_indices (source, target, start, end) is 0, 1, ..., target − 1.
bool boxed_nearest_axis_maps_identity(std::uint32_t target, std::uint32_t source, double start,
                                      double end);

// The bytes of count pixels of c bytes, pixel k from row_offset + map[first + k] × c,
// laid one after another from byte 0 of a zeroed 16-byte block; none when they
// do not fit the block or a pixel lies outside the source.
std::optional<std::array<std::uint8_t, 16>> nearest_gather_block(std::span<const std::uint8_t> src,
                                                                 std::uint64_t row_offset,
                                                                 const IndexMap& map,
                                                                 std::size_t first,
                                                                 std::size_t count,
                                                                 std::uint8_t channels);

// Whole-image nearest resize to w × h; refusals name "Resize".
Result<raster::DynamicImage> simd_resize_nearest(const raster::DynamicImage& image,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::uint8_t channels);

// Nearest resize of a source box to w × h; refusals name "Fit".
Result<raster::DynamicImage> simd_resize_nearest_boxed(const raster::DynamicImage& image,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::uint8_t channels, double left,
                                                       double top, double right, double bottom);

// The zero w × h image of c bytes a pixel a resize of an empty source gives.
Result<raster::DynamicImage> simd_resize_zero_source(raster::DynamicVariant source,
                                                     std::uint64_t sample_count,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint8_t channels);

}  // namespace quarne::compute::pool_simd
