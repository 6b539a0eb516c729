// Grey from any storage, grey with alpha, and the Y plane of YCbCr.
#include <algorithm>

#include "quarne/checked_dims.h"
#include "quarne/color/kernel_support.h"
#include "quarne/color/kernels.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/telemetry_counters.h"

namespace quarne::color {

using raster::DynamicImage;
using raster::DynamicVariant;
using raster::Luma8Buffer;

namespace detail {
Result<raster::ByteSamples> plane(std::uint64_t n, bool counted) {
  if (n > SIZE_MAX) return fail(raster::allocation_error(n));
  auto out = compute::pool_cpu::ops::zeroed_bytes(static_cast<std::size_t>(n));
  if (out && counted) record_pipeline_allocation(n);
  return out;
}
}  // namespace detail

Result<raster::ByteSamples> grayscale_rgb_bytes(std::span<const std::uint8_t> rgb,
                                                      std::size_t pixel_count, std::uint32_t bias) {
  auto out = detail::plane(pixel_count, true);
  if (!out) return out;
  rows::grey_rgb(rgb.data(), out->data(), std::min(pixel_count, rgb.size() / 3), bias);
  return out;
}

Result<Luma8Buffer> zud_grayscale_inner(const DynamicImage& img, bool round) {
  const auto [w, h] = img.dimensions();
  const std::uint64_t n = std::uint64_t{w} * h;
  if (n > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(n)));
  const std::uint32_t bias = round ? 32768 : 0;
  Result<raster::ByteSamples> plane = [&]() -> Result<raster::ByteSamples> {
    switch (img.variant()) {
      case DynamicVariant::ImageLuma8: {
        const auto s = img.get_if<Luma8Buffer>()->samples();
        auto out = detail::plane(s.size(), false);
        if (out) std::copy(s.begin(), s.end(), out->begin());
        return out;
      }
      case DynamicVariant::ImageLumaA8: {
        const auto s = img.get_if<raster::LumaA8Buffer>()->samples();
        auto out = detail::plane(s.size() / 2, false);
        if (out)
          for (std::size_t i = 0; i < out->size(); ++i) (*out)[i] = s[2 * i];
        return out;
      }
      case DynamicVariant::ImageRgb8:
        return grayscale_rgb_bytes(img.get_if<raster::Rgb8Buffer>()->samples(), n, bias);
      case DynamicVariant::ImageRgba8: {
        const auto s = img.get_if<raster::Rgba8Buffer>()->samples();
        auto out = detail::plane(n, true);
        if (out)
          rows::grey_rgba(s.data(), out->data(), std::min<std::size_t>(n, s.size() / 4), bias);
        return out;
      }
      default: {
        auto rgb = img.to_rgb8();
        if (!rgb) return fail(std::move(rgb.error()));
        return grayscale_rgb_bytes(rgb->samples(), n, bias);
      }
    }
  }();
  if (!plane) return fail(std::move(plane.error()));
  if (plane->size() < n) return fail(ZudError::internal("zud_grayscale buffer mismatch"));
  return detail::wrap<Luma8Buffer>(w, h, std::move(*plane));
}

Result<raster::LumaA8Buffer> zud_grayscale_alpha(const DynamicImage& img) {
  auto grey = zud_grayscale_inner(img, true);
  if (!grey) return fail(std::move(grey.error()));
  auto out = detail::plane(2 * std::uint64_t{grey->pixel_count()}, false);
  if (!out) return fail(std::move(out.error()));
  rows::grey_alpha(grey->samples().data(), out->data(), grey->pixel_count());
  return detail::wrap<raster::LumaA8Buffer>(grey->width(), grey->height(), std::move(*out));
}

}  // namespace quarne::color

namespace quarne::convert {

Result<raster::Luma8Buffer> ycbcr_luma8(const raster::DynamicImage& img) {
  return color::detail::map_image<raster::Rgb8Buffer, raster::Luma8Buffer>(
      img, [](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
        color::rows::first_of_three(s, d, n);
      });
}

}  // namespace quarne::convert
