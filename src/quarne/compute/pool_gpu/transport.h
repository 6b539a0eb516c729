// How pixels travel to the GPU and back: the mode code every shader is
// given, the word layouts of pixel data, and the word arenas a batch packs
// its parameters, second images and tables into. Words are little-endian
// u32; pixel (x, y) of a width-w image is word or sample y * w + x.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quarne/checked_dims.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// The mode word of a shader's parameter block, a code of gpu_modes.h: from
// the mode when it is one the shaders know, else from the storage.
std::uint32_t execution_mode_code(raster::DynamicVariant storage,
                                  std::optional<Mode> mode);

// The host storage a code's pixels come from and go back to, which is what
// execution_mode_code read when no mode named the code: the four-byte codes
// ("RGBA", "CMYK", "RGBX", "I", "F") are 8-bit RGBA, the 16-bit grey code
// 16-bit grey. None for the packed layouts, which no host image has.
std::optional<raster::DynamicVariant> gpu_code_storage(std::uint32_t code);

// "I;16B" and "I;16N" samples travel byte-exchanged to the shaders.
bool luma16_travels_swapped(std::optional<Mode> mode);

// Zero side, then the pixel limit; with a capacity, then the set's size.
Result<CheckedDims> transport_image_checks(std::uint32_t width, std::uint32_t height,
                                           std::optional<std::uint64_t> capacity = std::nullopt);

// ---- word arenas ---------------------------------------------------------------

using WordArena = std::vector<std::uint32_t>;

// Byte offset and byte length of one slice of an arena.
struct ArenaSlice {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ArenaSlice&) const = default;
};

// Appends the words at the next multiple of the alignment (bytes); the
// slice is padded with zeros to a whole multiple and holds at least one word.
ArenaSlice append_arena_slice(WordArena& arena, std::span<const std::uint32_t> words,
                              std::uint64_t alignment);
Result<ArenaSlice> append_rgba_to_arena(WordArena& arena, const raster::Rgba8Buffer& image,
                                        std::uint64_t capacity, std::uint64_t alignment);
// Any storage, converted to 8-bit RGBA first unless it is already.
Result<ArenaSlice> append_dynamic_rgba(WordArena& arena, const raster::DynamicImage& image,
                                       std::uint64_t capacity, std::uint64_t alignment);

// RGBA transport words of an 8-bit RGBA image.
Result<std::vector<std::uint32_t>> pack_rgba(const raster::Rgba8Buffer& image,
                                             std::uint64_t capacity);
// Each 16-bit sample zero-extended, never byte-exchanged.
Result<std::vector<std::uint32_t>> pack_luma16_numeric(const raster::Luma16Buffer& image,
                                                       std::uint64_t capacity);

// ---- readback sizes and shaping --------------------------------------------------

// Packed L: the pixel count rounded up to a multiple of 4.
Result<std::uint64_t> compact_luma8_transfer_bytes(std::uint32_t width, std::uint32_t height);
// Packed LA: two pixels a word.
Result<std::uint64_t> compact_native_channel_transfer_bytes(std::uint32_t width,
                                                            std::uint32_t height);

// The row layout of a native Cover result: row r starts at word stride * r;
// only its first width * channels bytes are image data.
struct CoverRowLayout {
  std::uint64_t transfer_bytes = 0;
  std::uint32_t row_stride_words = 0;
  std::uint32_t total_words = 0;
  std::uint8_t channels = 1;  // 1 or 2
};

// Grey (channels 1) or grey-alpha (2) bytes of RGBA transport bytes: byte 0
// of each pixel, then byte 3 for grey-alpha.
Result<raster::DynamicImage> narrow_rgba_transport(std::span<const std::uint8_t> rgba,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::size_t channels);
// An RGBA result shaped as colour type 0 L, 1 LA, 2 RGB or 3 RGBA.
Result<raster::DynamicImage> gpu_result_as_color_type(raster::DynamicImage image,
                                                      std::uint8_t color_type);

}  // namespace quarne::compute::pool_gpu
