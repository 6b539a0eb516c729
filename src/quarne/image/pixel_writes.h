// Writing caller values into an existing image: single pixels (putpixel and
// its palette colour resolution) and whole value sequences (putdata). Writes
// on most modes record a PutPixel or PutData operation on the image's chain;
// "I", "F" and the "I;16" family, and single putdata items, go straight into
// the loaded storage after making it private to this image.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::image {

// A value the converter could read neither as a number nor as numbers.
struct OtherValue {};
// One pixel write: integer (also a packed colour, bits 0-7 first sample),
// float, integer sequence, float sequence, or other.
using PutPixelValue = std::variant<std::int64_t, double, std::vector<std::int64_t>,
                                   std::vector<double>, OtherValue>;

// One putdata item: float, packed integer (bits 0-7 first sample ... bits
// 24-31 fourth), or one integer per sample.
using PutDataValue = std::variant<double, std::int64_t, std::vector<__int128>>;
// The value list of putdata_input: all integers or all floats.
using PutDataInput = std::variant<std::vector<std::int64_t>, std::vector<double>>;

// ---- single pixels ----

// Four sample bytes at (x, y).
Result<void> putpixel(Image& img, std::uint32_t x, std::uint32_t y, std::uint8_t r,
                      std::uint8_t g, std::uint8_t b, std::uint8_t a);
// One 8-bit value; a palette index for "P" and "PA".
Result<void> putpixel_mode(Image& img, std::uint32_t x, std::uint32_t y, std::uint8_t v,
                           Mode mode);
// One number: into the storage for "F", "I" and the "I;16" modes, else
// clamped to a byte.
Result<void> putpixel_mode_scalar(Image& img, std::uint32_t x, std::uint32_t y, Mode mode,
                                  double f);
// The general entry, by the value's form and the image's own mode.
Result<void> putpixel_value(Image& img, std::uint32_t x, std::uint32_t y,
                            const PutPixelValue& value);
// The low 16 bits of n into one sample of an "I;16" image.
Result<void> putpixel_l16(Image& img, std::uint32_t x, std::uint32_t y, std::int64_t n);

// The value to write for a palette image: a colour becomes an index (the
// palette may gain the colour, avoiding the reserved indices). Other images
// and values pass unchanged.
Result<PutPixelValue> prepare_putpixel_palette(Image& img, const PutPixelValue& value,
                                               std::span<const std::uint32_t> reserved);

struct ResolvedColor {
  std::uint8_t index = 0;
  std::optional<Bytes> palette;  // the changed RGB palette, when it changed
};
// The index of colour r + 256 g + 65536 b in the image's RGB palette, adding
// it when absent.
Result<ResolvedColor> resolve_palette_color_with_reserved(
    const Image& img, std::uint32_t color, std::span<const std::uint32_t> reserved);

// ---- sequences ----

// None for the single-value modes, else the band count.
Result<std::optional<std::uint8_t>> putdata_value_kind(const Image& img);
Result<void> putdata_input(Image& img, const PutDataInput& values, double scale, double offset);
Result<void> putdata_values(Image& img, std::span<const PutDataValue> items, double scale,
                            double offset);
// The items as pixels of the mode's byte layout, one pixel per item.
Result<Bytes> putdata_bytes(Mode mode, std::span<const PutDataValue> items, double scale,
                            double offset);
// Records the bytes as they are.
Result<void> putdata(Image& img, std::span<const std::uint8_t> bytes);
// One item at a pixel index, written into the loaded storage.
Result<void> putdata_value_at(Image& img, std::size_t index, const PutDataValue& item,
                              double scale, double offset);
// Whole byte strings. Each answers whether it handled the data; the shared
// path copies the bytes once into the operation it records.
Result<bool> putdata_shared_bytes_fast_path(Image& img, std::span<const std::uint8_t> bytes,
                                            std::size_t count, double scale, double offset);
Result<bool> putdata_bytes_fast_path(Image& img, std::span<const std::uint8_t> bytes,
                                     std::size_t count, double scale, double offset);

}  // namespace quarne::image
