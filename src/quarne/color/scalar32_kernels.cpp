// Conversions of the 32-bit modes "I" and "F" (four little-endian bytes per
// pixel in 8-bit RGBA storage) to each other and to 8-bit grey or RGB.
#include "quarne/color/kernel_support.h"
#include "quarne/color/kernels.h"

namespace quarne::color {

using raster::DynamicImage;

namespace {

using RowFn = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, unsigned, rows::Path);

// run(src, out, n) into a new buffer of layout B.
template <class B, class Run>
Result<DynamicImage> map32(const DynamicImage& img, Run run) {
  std::optional<raster::Rgba8Buffer> scratch;
  auto src = detail::samples_as(img, scratch);
  if (!src) return fail(std::move(src.error()));
  const auto [w, h] = img.dimensions();
  const std::size_t n = std::size_t{w} * h;
  auto out = detail::plane(std::uint64_t{n} * B::CHANNELS, false);
  if (!out) return fail(std::move(out.error()));
  run(src->data(), out->data(), n);
  return DynamicImage(detail::wrap<B>(w, h, std::move(*out)));
}

template <class B>
Result<DynamicImage> to_grey(const DynamicImage& img, RowFn f) {
  return map32<B>(img, [f](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
    f(s, d, n, B::CHANNELS, rows::Path::Vector);
  });
}

template <class F>
Result<DynamicImage> to_rgba(const DynamicImage& img, F f) {
  return map32<raster::Rgba8Buffer>(
      img, [f](const std::uint8_t* s, std::uint8_t* d, std::size_t n) { f(s, d, n, rows::Path::Vector); });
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
