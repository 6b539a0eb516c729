// The simulated shape of an image as a batch walk follows it without pixels:
// width, height and storage kind (0 to 4 as the first five storages, 5 any
// other), and the layout tables asked by shape instead of by storage.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "quarne/compute/pool_simd/layouts.h"

namespace quarne::compute::pool_simd {

struct SimdShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t kind = 0;

  std::uint64_t pixels() const { return std::uint64_t{width} * height; }
  bool empty() const { return width == 0 || height == 0; }
};

inline constexpr std::uint8_t SHAPE_KIND_OTHER = 5;

SimdShape shape_of(const raster::DynamicImage& image);

// The storage a shape kind stands for; kind 5 maps to a storage every table refuses.
raster::DynamicVariant shape_variant(std::uint8_t kind);

std::optional<std::uint8_t> shape_native_byte_channels(std::uint8_t kind, const ModeText& mode);
bool shape_native_filter_byte_channels(std::uint8_t kind, const ModeText& mode);
std::optional<std::uint8_t> shape_native_copy_channels(std::uint8_t kind, const ModeText& mode);
std::optional<std::uint8_t> shape_native_chops_channels(std::uint8_t kind, const ModeText& mode);
// The copy table without "RGBX".
std::optional<std::uint8_t> shape_native_identity_copy_channels(std::uint8_t kind,
                                                                const ModeText& mode);
std::optional<std::uint8_t> shape_draw_channels(std::uint8_t kind, const ModeText& mode);
std::optional<std::uint8_t> shape_native_rotate_channels(std::uint8_t kind, const ModeText& mode);
std::optional<AlphaLayout> native_fit_layout_for_shape(std::uint8_t kind, const ModeText& mode);

// Channels by shape kind 0 to 3 from four lists of accepted modes (an absent
// mode is always accepted); none for kinds 4 and 5.
std::optional<std::uint8_t> kind_table(std::uint8_t kind, const ModeText& mode,
                                       std::initializer_list<Mode> k0,
                                       std::initializer_list<Mode> k1,
                                       std::initializer_list<Mode> k2,
                                       std::initializer_list<Mode> k3);

// W × H × c fits in 32 bits and is non-zero.
bool product32(const SimdShape& s, std::uint64_t c);

// Overflow-tested products of dimensions.
std::optional<std::uint32_t> mul32(std::uint64_t a, std::uint64_t b);
std::optional<std::uint64_t> mul64(std::uint64_t a, std::uint64_t b);
// Width and height non-zero and width × height × c fitting in 32 bits.
bool filled32(const raster::DynamicImage& image, std::uint64_t c);
// The image's byte length is width × height × c, the product not overflowing 64 bits.
bool exact_length_for(const raster::DynamicImage& image, std::uint64_t c);

}  // namespace quarne::compute::pool_simd
