// Plain parameter types that operation records carry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quarne {
class Image;
namespace raster {
class DynamicImage;
}  // namespace raster

// Operand images and tables are shared, read-only and never copied when an
// operation is copied. A null handle stands for an absent optional operand.
using SharedImage = std::shared_ptr<const Image>;
using SharedImageList = std::shared_ptr<const std::vector<Image>>;
using SharedDynamicImage = std::shared_ptr<const raster::DynamicImage>;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using SharedDoubles = std::shared_ptr<const std::vector<double>>;

// One packed 32-bit colour or sample word, prepared for the image's mode by
// the front that records the operation (bytes b0..b3, lowest first).
using PackedColor = std::uint32_t;

// The resampler's own filter byte. It differs from the codes Python passes;
// the fronts translate.
enum class ResampleFilter : std::uint8_t {
  Nearest = 0,
  Bilinear = 1,
  Bicubic = 2,
  Lanczos = 3,
  Box = 4,
  Hamming = 5,
};

enum class TransposeMethod : std::uint8_t {
  FlipLeftRight = 0,
  FlipTopBottom = 1,
  Rotate90 = 2,
  Rotate180 = 3,
  Rotate270 = 4,
  Transpose = 5,
  Transverse = 6,
};

// The image modes of the core. Records name conversion and merge targets
// by it; the facts of each mode are the table in quarne/mode.h.
enum class Mode : std::uint8_t {
  One,  // "1": bilevel, stored as 0/255 bytes
  L,
  LA,
  La,
  P,
  PA,
  RGB,
  RGBA,
  RGBa,
  RGBX,
  CMYK,
  YCbCr,
  HSV,
  LAB,
  I,
  F,
  I16,   // "I;16"
  I16L,  // "I;16L"
  I16B,  // "I;16B"
  I16N,  // "I;16N"
};
inline constexpr std::size_t MODE_COUNT = 20;

// A mode's text ("RGB", "I;16"), so a message that names a mode prints its
// text, never its number.
std::string_view format_text(Mode m);

enum class Dither : std::uint8_t {
  None = 0,
  FloydSteinberg = 1,
};

enum class TransformMethod : std::uint8_t {
  Affine = 0,       // 6 coefficients
  Perspective = 1,  // 8 coefficients
  Quad = 2,         // 8 corner coordinates
  Mesh = 3,         // 12 values per item: a box of 4, then a quad of 8
};

// A box of whole pixels: left, upper, right, lower.
struct IntBox {
  std::int32_t left = 0;
  std::int32_t upper = 0;
  std::int32_t right = 0;
  std::int32_t lower = 0;

  bool operator==(const IntBox&) const = default;
};

// A source box in (fractional) source pixels.
struct FloatBox {
  double left = 0;
  double upper = 0;
  double right = 0;
  double lower = 0;

  bool operator==(const FloatBox&) const = default;
};

// A pair of doubles: a centre, a translation or centring factors.
struct FloatPair {
  double x = 0;
  double y = 0;

  bool operator==(const FloatPair&) const = default;
};

struct Rgb8 {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  bool operator==(const Rgb8&) const = default;
};

struct IntPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const IntPoint&) const = default;
};

using SharedPoints = std::shared_ptr<const std::vector<IntPoint>>;

}  // namespace quarne
