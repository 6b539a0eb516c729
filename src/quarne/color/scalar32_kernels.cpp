// Conversions of the 32-bit modes "I" and "F" (four little-endian bytes per
// pixel in 8-bit RGBA storage) to each other and to 8-bit grey or RGB.
#include "quarne/color/kernel_support.h"
#include "quarne/color/kernels.h"

namespace quarne::color {

using raster::DynamicImage;

namespace {

using RowFn = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, unsigned, rows::Path);

template <class B>
Result<DynamicImage> to_grey(const DynamicImage& img, RowFn f) {
  return detail::map_dynamic<raster::Rgba8Buffer, B>(
      img, [f](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
        f(s, d, n, B::CHANNELS, rows::Path::Vector);
      });
}

template <class F>
Result<DynamicImage> to_rgba(const DynamicImage& img, F f) {
  return detail::map_dynamic<raster::Rgba8Buffer, raster::Rgba8Buffer>(
      img,
      [f](const std::uint8_t* s, std::uint8_t* d, std::size_t n) { f(s, d, n, rows::Path::Vector); });
}

}  // namespace

Result<DynamicImage> f_to_i(const DynamicImage& img) { return to_rgba(img, rows::f_to_i); }
Result<DynamicImage> i_to_f(const DynamicImage& img) { return to_rgba(img, rows::i_to_f); }
Result<DynamicImage> f_to_l(const DynamicImage& img) {
  return to_grey<raster::Luma8Buffer>(img, rows::f_to_grey);
}
Result<DynamicImage> i_to_l(const DynamicImage& img) {
  return to_grey<raster::Luma8Buffer>(img, rows::i_to_grey);
}
Result<DynamicImage> f_to_rgb(const DynamicImage& img) {
  return to_grey<raster::Rgb8Buffer>(img, rows::f_to_grey);
}
Result<DynamicImage> i_to_rgb(const DynamicImage& img) {
  return to_grey<raster::Rgb8Buffer>(img, rows::i_to_grey);
}

}  // namespace quarne::color
