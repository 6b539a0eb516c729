/*
 * Works out the numbers that resize, reduce, pad and rotate need before pixels are touched: source
 * indices, block layouts, channel counts and rotation coefficients. Inputs that cannot be planned
 * give an empty optional or false rather than an error. The functions keep no state between calls,
 * and rotation takes its matrix from the CPU's geometry code.
 */
#include "quarne/compute/pool_simd/geometry.h"

#include <algorithm>
#include <cmath>

#include "quarne/compute/pool_cpu/geometry/rotate.h"
#include "quarne/compute/pool_simd/kernel_common.h"

namespace quarne::compute::pool_simd {

// Samples at pixel centres. Going from 4 to 2, scale is 2 and x is 1 then 3, giving indices 1 and
// 3; going from 2 to 4, the indices are 0, 0, 1, 1.
std::optional<std::vector<std::uint64_t>> resize_nearest_indices(std::uint32_t source,
                                                                 std::uint32_t target) {
  if (source == 0 || target == 0) return std::nullopt;
  const double scale = static_cast<double>(source) / static_cast<double>(target);
  std::vector<std::uint64_t> out;
  out.reserve(target);
  double x = 0.5 * scale;
  for (std::uint32_t i = 0; i < target; ++i) {
    // Converting a double outside the 32-bit range to an integer is undefined, so the value is
    // bounded before the cast.
    const double clamped = std::clamp(x, 0.0, 4294967295.0);
    std::uint64_t index = static_cast<std::uint32_t>(clamped);
    // Rounding in the running sum could carry x up to source; the last valid index is used then.
    if (index >= source) index = source - 1;
    out.push_back(index);
    // Steps by addition, so rounding builds up along the row. Computing (i + 0.5) * scale afresh
    // could pick a different neighbour where x falls near a whole number.
    x += scale;
  }
  return out;
}

namespace {

// Keeps 256 * n below 2^32, so the multiplier never drops to 0.
constexpr std::uint64_t MAX_BLOCK_PIXELS = 16777215;

// A block of n pixels; false when it is too large for the fixed-point divide.
bool make_block(std::uint64_t n, NativeReduceBlock& block) {
  if (n == 0 || n > MAX_BLOCK_PIXELS) return false;
  block.present = true;
  // This is 2^24 / n rounded down, and the rounding term is half the block. A block of 6 pixels
  // gets 2796202 and 3.
  block.multiplier = static_cast<std::uint32_t>((std::uint64_t{1} << 32) / (256 * n));
  block.rounding = static_cast<std::uint32_t>(n / 2);
  return true;
}

}  // namespace

// Splits the source into full blocks plus a right strip, a bottom strip and a corner for what the
// factors leave over. A 10 x 7 image with factors 3 and 2 has 3 full columns and 3 full rows
// covering 9 x 6, with blocks of 6 pixels, 2 at the right, 3 at the bottom and 1 in the corner.
std::optional<NativeReduceGeometry> NativeReduceGeometry::create(std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  std::uint32_t factor_x,
                                                                  std::uint32_t factor_y) {
  if (factor_x == 0 || factor_y == 0) return std::nullopt;
  NativeReduceGeometry g;
  g.width = width;
  g.factor_x = factor_x;
  g.factor_y = factor_y;
  g.full_columns = width / factor_x;
  g.full_rows = height / factor_y;
  g.remainder_columns = width % factor_x;
  g.remainder_rows = height % factor_y;
  g.covered_width = g.factor_x * g.full_columns;
  g.covered_height = g.factor_y * g.full_rows;
  // False when the factor is larger than the side, so that no full block exists along it. Width 5
  // with factor 8 leaves all 5 columns as remainder, handled by the right and corner blocks.
  const bool fits_x = factor_x <= width, fits_y = factor_y <= height;
  // Only blocks that occur are built, and one that is too large refuses the whole plan.
  if (fits_x && fits_y && !make_block(g.factor_x * g.factor_y, g.full)) return std::nullopt;
  if (fits_y && g.remainder_columns > 0 &&
      !make_block(g.remainder_columns * g.factor_y, g.right))
    return std::nullopt;
  if (fits_x && g.remainder_rows > 0 && !make_block(g.factor_x * g.remainder_rows, g.bottom))
    return std::nullopt;
  if (g.remainder_columns > 0 && g.remainder_rows > 0 &&
      !make_block(g.remainder_columns * g.remainder_rows, g.corner))
    return std::nullopt;
  return g;
}

std::optional<std::uint8_t> native_pad_channels_for_image(raster::DynamicVariant v,
                                                          const ModeText& mode) {
  using V = raster::DynamicVariant;
  switch (v) {
    case V::ImageLuma8:
      if (no_mode_or_in(mode, {Mode::One, Mode::L, Mode::P})) return 1;
      break;
    case V::ImageLumaA8:
      if (no_mode_or_in(mode, {Mode::LA, Mode::PA})) return 2;
      break;
    case V::ImageRgb8:
      if (no_mode_or_in(mode, {Mode::RGB, Mode::HSV, Mode::YCbCr})) return 3;
      break;
    case V::ImageRgba8:
      if (no_mode_or_in(mode, {Mode::I, Mode::F, Mode::RGBA, Mode::RGBX, Mode::CMYK})) return 4;
      break;
    default: break;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> native_pad_channels_for_shape(std::uint8_t kind, const ModeText& mode) {
  // Checked before the cast, so larger kinds never become a variant.
  if (kind > 3) return std::nullopt;
  return native_pad_channels_for_image(static_cast<raster::DynamicVariant>(kind), mode);
}

namespace {

// A pair that is not given passes, since center and translate are optional.
bool finite_pair(const std::optional<FloatPair>& p) {
  return !p || (std::isfinite(p->x) && std::isfinite(p->y));
}

}  // namespace

// fmod keeps the sign of the angle, so negative results are moved up one turn: -90 becomes 270,
// and 450 becomes 90.
double rotate_turn(double angle) {
  double r = std::fmod(angle, 360.0);
  if (r < 0) r += 360.0;
  return r;
}

std::optional<NativeRotateGeometry> simd_rotate_geometry(std::uint32_t width, std::uint32_t height,
                                                         bool expand,
                                                         const std::optional<FloatPair>& center,
                                                         const std::optional<FloatPair>& translate,
                                                         double angle) {
  // Must come before rotate_turn, since fmod of an infinite angle is NaN.
  if (!std::isfinite(angle) || !finite_pair(center) || !finite_pair(translate))
    return std::nullopt;
  // The CPU turns by the reduced angle; its 15-decimal rounding of cos and
  // sin makes right angles exact.
  const auto g = pool_cpu::geometry::rotation_geometry_checked(width, height, rotate_turn(angle),
                                                               expand, center, translate);
  if (!g) return std::nullopt;
  // Filled by position: the six matrix coefficients first, then the output width and height.
  return NativeRotateGeometry{g->a[0], g->a[1], g->a[2], g->a[3], g->a[4], g->a[5],
                              g->width,  g->height};
}

bool is_luma16_mode(const ModeText& mode) {
  return no_mode_or_in(mode, {Mode::I16, Mode::I16L, Mode::I16B, Mode::I16N});
}

bool has_valid_luma16_copy_bytes(const raster::DynamicImage& image, const ModeText& mode) {
  if (image.variant() != raster::DynamicVariant::ImageLuma16 || !is_luma16_mode(mode)) return false;
  // Halving drops an odd byte, so the evenness test is needed too: a 3 x 2 image needs 12 bytes,
  // and 13 would also halve to 6.
  return image.as_bytes().size() / 2 == std::uint64_t{image.width()} * image.height() &&
         image.as_bytes().size() % 2 == 0;
}

}  // namespace quarne::compute::pool_simd
