// Sample-layout conversions of DynamicImage. Each runs serially, one pass,
// into a buffer that the allocation already zeroed; RGB to RGBA runs on
// vectors over the pool.
#include <type_traits>

#include <tmmintrin.h>

#include "quarne/raster/color/from_color.h"
#include "quarne/raster/convert_pixel.h"
#include "quarne/raster/dynamic.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/parallel.h"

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

// RGB to RGBA, the commonest widening: four pixels per byte shuffle, bands
// on the pool, into a buffer whose every byte is written.
Result<Rgba8Buffer> rgb_to_rgba(const Rgb8Buffer& in) {
  const std::size_t n = in.pixel_count();
  auto bytes = uninit_bytes(n * 4);
  if (!bytes) return fail(std::move(bytes.error()));
  const std::uint8_t* s = in.samples().data();
  std::uint8_t* d = bytes->data();
  parallel::for_each_band(n, std::size_t{1} << 16, [&](std::size_t a, std::size_t b) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    std::size_t i = a;
    // Each step loads sixteen bytes for twelve: stop while they stay inside.
    for (; i + 4 <= b && i * 3 + 16 <= n * 3; i += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i * 3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i * 4),
                       _mm_or_si128(_mm_shuffle_epi8(v, spread), alpha));
    }
    for (; i < b; ++i) {
      d[i * 4] = s[i * 3];
      d[i * 4 + 1] = s[i * 3 + 1];
      d[i * 4 + 2] = s[i * 3 + 2];
      d[i * 4 + 3] = 255;
    }
  });
  auto out = Rgba8Buffer::from_raw(in.width(), in.height(), std::move(*bytes));
  if (!out) return fail(ZudError::internal("RGBA conversion buffer shape"));
  return std::move(*out);
}

}  // namespace

Result<Rgba8Buffer> DynamicImage::to_rgba8() const {
  if (const auto* rgb = get_if<Rgb8Buffer>()) return rgb_to_rgba(*rgb);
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
