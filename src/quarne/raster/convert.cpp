// Sample-layout conversions of DynamicImage. Each runs serially, one pass,
// into a buffer that the allocation already zeroed.
#include <type_traits>

#include "quarne/raster/color/from_color.h"
#include "quarne/raster/convert_pixel.h"
#include "quarne/raster/dynamic.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::raster {

namespace {

// Same layout: a copy. Otherwise one mapping pass.
template <class OutB, class InB, class F>
Result<OutB> convert_or_copy(const InB& in, F f) {
  if constexpr (std::is_same_v<OutB, InB>) return in.clone();
  else return pixel::map_pixels<OutB>(in, f);
}

// Converts every pixel of `img` into layout OutB with
// `px.template operator()<S, N>(source samples, target samples)`, where S is
// the source's sample type and N its channel count.
template <class OutB, class Px>
Result<OutB> convert_each(const DynamicImage& img, Px px) {
  return img.visit([&](const auto& b) {
    using B = std::remove_cvref_t<decltype(b)>;
    using S = typename B::Subpixel;
    return convert_or_copy<OutB>(b, [&](const S* p, typename OutB::Subpixel* d) {
      px.template operator()<S, B::CHANNELS>(p, d);
    });
  });
}

}  // namespace

Result<Rgba8Buffer> DynamicImage::to_rgba8() const {
  return convert_each<Rgba8Buffer>(*this, []<class S, std::size_t N>(const S* p, std::uint8_t* d) {
    pixel::rgb8_of<S, N>(p, d);
    d[3] = pixel::alpha8_of<S, N>(p);
  });
}

Result<Rgb8Buffer> DynamicImage::to_rgb8() const {
  return convert_each<Rgb8Buffer>(*this, []<class S, std::size_t N>(const S* p, std::uint8_t* d) {
    pixel::rgb8_of<S, N>(p, d);
  });
}

Result<Luma8Buffer> DynamicImage::to_luma8() const {
  return convert_each<Luma8Buffer>(*this, []<class S, std::size_t N>(const S* p, std::uint8_t* d) {
    d[0] = pixel::luma8_of<S, N>(p);
  });
}

Result<LumaA8Buffer> DynamicImage::to_luma_alpha8() const {
  return convert_each<LumaA8Buffer>(*this,
                                    []<class S, std::size_t N>(const S* p, std::uint8_t* d) {
                                      d[0] = pixel::luma8_of<S, N>(p);
                                      d[1] = pixel::alpha8_of<S, N>(p);
                                    });
}

Result<Luma16Buffer> DynamicImage::to_luma16() const {
  return convert_each<Luma16Buffer>(*this,
                                    []<class S, std::size_t N>(const S* p, std::uint16_t* d) {
                                      d[0] = pixel::luma16_of<S, N>(p);
                                    });
}

Result<Rgba8Buffer> DynamicImage::into_rgba8() && {
  if (auto* b = std::get_if<Rgba8Buffer>(&storage_)) return std::move(*b);
  return to_rgba8();
}
Result<Rgb8Buffer> DynamicImage::into_rgb8() && {
  if (auto* b = std::get_if<Rgb8Buffer>(&storage_)) return std::move(*b);
  return to_rgb8();
}
Result<Luma8Buffer> DynamicImage::into_luma8() && {
  if (auto* b = std::get_if<Luma8Buffer>(&storage_)) return std::move(*b);
  return to_luma8();
}

}  // namespace quarne::raster

namespace quarne::image {

using raster::DynamicImage;
using raster::DynamicVariant;

Result<DynamicImage> preserve_mode(DynamicVariant source, DynamicImage result) {
  if (result.variant() == source) return result;
  auto wrap = [](auto r) -> Result<DynamicImage> {
    if (!r) return fail(std::move(r.error()));
    return DynamicImage(std::move(*r));
  };
  switch (source) {
    // Grey takes the red channel of the RGBA form, not a weighted grey;
    // picked in the same pass instead of building the RGBA form first.
    case DynamicVariant::ImageLuma8:
      return wrap(raster::convert_each<raster::Luma8Buffer>(
          result, []<class S, std::size_t N>(const S* p, std::uint8_t* d) {
            std::uint8_t rgb[3];
            raster::pixel::rgb8_of<S, N>(p, rgb);
            d[0] = rgb[0];
          }));
    case DynamicVariant::ImageLumaA8:
      return wrap(raster::convert_each<raster::LumaA8Buffer>(
          result, []<class S, std::size_t N>(const S* p, std::uint8_t* d) {
            std::uint8_t rgb[3];
            raster::pixel::rgb8_of<S, N>(p, rgb);
            d[0] = rgb[0];
            d[1] = raster::pixel::alpha8_of<S, N>(p);
          }));
    case DynamicVariant::ImageRgb8: return wrap(std::move(result).into_rgb8());
    case DynamicVariant::ImageRgba8: return wrap(std::move(result).into_rgba8());
    default: return result;
  }
}

}  // namespace quarne::image
