// Bitmap stamping: the ink is blended through a mask into a private copy of
// the target, which then replaces the context's image.
#include <algorithm>
#include <cstring>

#include "quarne/draw/context.h"
#include "quarne/draw/coverage.h"
#include "quarne/image/chain.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/materialize.h"
#include "quarne/image/open.h"
#include "quarne/image/pixel_stats.h"

namespace quarne::draw {

namespace {

using raster::DynamicImage;
using raster::DynamicVariant;
using i64 = std::int64_t;

}  // namespace

void Draw::set_image(raster::Rgba8Buffer pixels) {
  std::optional<Mode> mode;
  if (mode_in(image_mode_, {Mode::CMYK, Mode::F, Mode::I})) mode = image_mode_;
  image_ = Image::from_dynamic(DynamicImage(std::move(pixels)), mode);
}

Result<OptInk> Draw::bitmap_ink(const DrawColorInput& fill) const {
  using K = DrawColorInput::Kind;
  if (fill.kind == K::None) return OptInk{};
  if (fill.kind == K::Sequence) {
    const Mode m = effective_mode();
    const std::size_t n = fill.items.size();
    if (mode_in(m, {Mode::One, Mode::L, Mode::I, Mode::F}) && n != 1)
      return fail(ZudError::type(m == Mode::F ? "must be real number, not tuple"
                                              : "color must be int or single-element tuple"));
    if (mode_in(m, {Mode::LA, Mode::La, Mode::PA}) && n != 1 && n != 2)
      return fail(ZudError::type("color must be int, or tuple of one or two elements"));
  }
  auto ink = color_with_input(fill);
  if (!ink) return fail(ink.error());
  return OptInk{*ink};
}

Result<void> Draw::bitmap(std::int32_t x, std::int32_t y, const Image& mask, OptInk ink_arg) {
  auto mask_mode = mask.mode();
  if (!mask_mode) return fail(mask_mode.error());
  const Mode mm = *mask_mode;
  if (mm != Mode::One && mm != Mode::L && mm != Mode::RGBA && mm != Mode::RGBa)
    return fail(ZudError::value("bad transparency mask"));
  auto mask_size = mask.size();
  if (!mask_size) return fail(mask_size.error());
  const Mode M = effective_mode();
  const Ink ink = ink_arg.value_or(0xFFFFFFFFu);

  auto target_size = image_.size();
  if (!target_size) return fail(target_size.error());
  const auto [W, H] = *target_size;
  Coverage cov;
  cov.bw = mask_size->first;
  cov.bh = mask_size->second;
  cov.clip(x, y, W, H);
  cov.full = mm == Mode::RGBa;
  if (!cov.full) {
    auto data = image::getdata(mask, std::nullopt);
    if (!data) return fail(data.error());
    cov.samples = std::move(*data);
    cov.any_set = mm == Mode::One;
    cov.stride = mm == Mode::RGBA ? 4 : 1;
    cov.offset = mm == Mode::RGBA ? 3 : 0;
    if (cov.samples.size() / cov.stride < std::size_t{cov.bw} * cov.bh)
      return fail(ZudError::value("bad transparency mask"));
  }

  // 8-bit RGB targets keep their storage; the ink's alpha plays no part.
  if ((M == Mode::RGB && image_mode_ == Mode::RGB) || (M == Mode::RGBA && alpha_blend_rgb())) {
    auto shared = image_.materialized_shared();
    if (!shared) return fail(shared.error());
    if (const auto* rgb = (*shared)->get_if<raster::Rgb8Buffer>()) {
      auto copy = rgb->clone();
      if (!copy) return fail(copy.error());
      std::uint8_t* p = copy->inner_pixels_mut().data();
      for_each_covered(cov, x, y, [&](std::size_t px, std::size_t py, std::uint32_t v, std::size_t) {
        std::uint8_t* q = p + 3 * (py * W + px);
        for (int k = 0; k < 3; ++k) q[k] = blend(channel(ink, k), q[k], v);
      });
      image_ = Image::from_dynamic(DynamicImage(std::move(*copy)));
      return {};
    }
  }

  const bool grey = M == Mode::One || M == Mode::L || M == Mode::P;
  if (grey || M == Mode::LA) {
    auto out = grey ? on_grey_plane(image_, M, W, cov, x, y,
                                    [&](std::uint8_t& d, std::uint32_t v) { d = blend(channel(ink, 0), d, v); })
                    : blend_la(image_, W, cov, x, y, ink);
    if (!out) return fail(out.error());
    image_ = std::move(*out);
    return {};
  }

  const bool rgba_rule = M == Mode::RGB || M == Mode::RGBA;
  if (rgba_rule || M == Mode::F || M == Mode::I || M == Mode::CMYK) {
    auto pixels = materialize(image_);
    if (!pixels) return fail(pixels.error());
    auto rgba = pixels->to_rgba8();
    if (!rgba) return fail(rgba.error());
    std::uint8_t* p = rgba->inner_pixels_mut().data();
    for_each_covered(cov, x, y, [&](std::size_t px, std::size_t py, std::uint32_t v, std::size_t) {
      std::uint8_t* q = p + 4 * (py * W + px);
      const bool clear = rgba_rule && q[3] == 0;
      for (int k = 0; k < 3; ++k) q[k] = clear ? channel(ink, k) : blend(channel(ink, k), q[k], v);
      q[3] = blend(channel(ink, 3), q[3], v);
    });
    if (rgba_rule) {
      set_image(std::move(*rgba));
    } else {
      image_ = Image::from_dynamic(DynamicImage(std::move(*rgba)), M);
    }
    return {};
  }

  // Every other mode: blend each stored channel in the target's own storage.
  auto out = blend_in_own_storage(image_, M, W, cov, x, y, ink);
  if (!out) return fail(out.error());
  image_ = std::move(*out);
  return {};
}

Image with_index_plane(const Image& paletted, raster::Luma8Buffer plane) {
  Image out(Image::Variant(std::in_place_type<PalettedData>));
  auto& pd = std::get<PalettedData>(out.variant_mut());
  pd.indices = std::make_shared<const raster::Luma8Buffer>(std::move(plane));
  pd.palette = paletted.palette().value_or(Bytes{});
  pd.palette_alpha = paletted.palette_alpha().value_or(Bytes{});
  pd.exif = image::exif_metadata(paletted);
  pd.info = image::image_info(paletted);
  pd.index_pixels = pipeline_mode_cache();
  pd.format = paletted.format();
  return out;
}

Result<Image> blend_la(const Image& target, std::uint32_t W, const Coverage& cov, std::int32_t x, std::int32_t y,
                       Ink ink) {
  auto pixels = materialize(target);
  if (!pixels) return fail(pixels.error());
  auto la = pixels->to_luma_alpha8();
  if (!la) return fail(la.error());
  std::uint8_t* p = la->inner_pixels_mut().data();
  for_each_covered(cov, x, y, [&](std::size_t px, std::size_t py, std::uint32_t v, std::size_t) {
    std::uint8_t* q = p + 2 * (py * W + px);
    q[0] = q[1] ? blend(channel(ink, 0), q[0], v) : channel(ink, 0);
    q[1] = blend(channel(ink, 3), q[1], v);
  });
  return Image::from_dynamic(DynamicImage(std::move(*la)), Mode::LA);
}

Result<Image> blend_in_own_storage(const Image& target, Mode M, std::uint32_t W, const Coverage& cov,
                                   std::int32_t x, std::int32_t y, Ink ink) {
  auto pixels = materialize(target);
  if (!pixels) return fail(pixels.error());
  DynamicImage& img = *pixels;
  const std::size_t ch = img.channels();
  auto ink_for = [&](std::size_t k) -> std::uint32_t {
    // Grey-alpha layouts take the ink's alpha for their second channel.
    if (ch == 2 && k == 1) return channel(ink, 3);
    return channel(ink, static_cast<int>(k));
  };
  img.visit_mut([&](auto& buf) {
    using S = std::decay_t<decltype(buf.samples()[0])>;
    S* p = buf.inner_pixels_mut().data();
    for_each_covered(cov, x, y, [&](std::size_t px, std::size_t py, std::uint32_t v, std::size_t) {
      S* q = p + ch * (py * W + px);
      for (std::size_t k = 0; k < ch; ++k) {
        if constexpr (std::is_same_v<S, std::uint8_t>) {
          q[k] = blend(ink_for(k), q[k], v);
        } else if constexpr (std::is_same_v<S, std::uint16_t>) {
          const std::uint32_t s = ch == 1 ? (ink & 0xFFFF) : ink_for(k) * 257;
          q[k] = blend16(s, q[k], v);
        } else {
          const float s = static_cast<float>(ink_for(k)) / 255.0f;
          q[k] = (s * static_cast<float>(v) + q[k] * static_cast<float>(255 - v)) / 255.0f;
        }
      }
    });
  });
  Image out = Image::from_dynamic(std::move(img), M);
  if (auto* ld = std::get_if<LoadedData>(&out.variant_mut())) {
    ld->palette = target.palette();
    ld->palette_alpha = target.palette_alpha();
  }
  return out;
}

}  // namespace quarne::draw
