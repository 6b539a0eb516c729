/*
 * Decides from variant, mode and sizes whether 16-bit grey offsets and single pixel writes are
 * taken.
 */
#include "quarne/compute/pool_simd/support_rows.h"

#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/shape.h"

namespace quarne::compute::pool_simd {

bool has_vectorized_luma16_offset(const raster::DynamicImage& image, const ModeText& mode) {
  if (image.variant() != raster::DynamicVariant::ImageLuma16 || !is_luma16_mode(mode)) return false;
  if (image.width() == 0 || image.height() == 0) return image_byte_length(image) == 0;
  const auto p = mul32(image.width(), image.height());
  // The pixel count is doubled in 64 bits, at two bytes a sample: 3 × 2 pixels need 12 bytes.
  return p && *p < (std::uint32_t{1} << 31) && image_byte_length(image) == 2 * std::uint64_t{*p};
}

std::optional<std::uint8_t> native_putpixel_layout(raster::DynamicVariant v, const ModeText& mode) {
  // LAB on 8-bit RGB storage is accepted here, ahead of the drawing layouts.
  if (v == raster::DynamicVariant::ImageRgb8 && mode == Mode::LAB) return 3;
  return native_draw_layout(v, mode);
}

}  // namespace quarne::compute::pool_simd
