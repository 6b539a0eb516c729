// Eager conversions between the special modes: non-standard sources, the
// 32-bit and 16-bit modes, premultiplied alpha, "RGBX" and "PA" to "P".
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "quarne/color/convert_eager.h"
#include "quarne/color/kernels.h"
#include "quarne/resample/passes.h"
#include "quarne/image/materialize.h"
#include "quarne/image/open.h"
#include "quarne/image/palette.h"

namespace quarne::convert {

using raster::DynamicImage;
using raster::DynamicVariant;

namespace {

// Converts images whose stored samples are not plain grey or RGB, and builds such images from
// ordinary ones. Most routes materialize the source, run one colour or sample step on the raw
// buffer, and wrap the result with image_of, naming the mode where storage alone is ambiguous.
// Pairs without a direct formula take a detour through "L" or "RGB" and call convert again, so the
// functions here and convert are mutually recursive. Transparency of palette images comes from one
// lookup table that several routes share.
struct YccInverse {
  std::array<std::int32_t, 256> r_cr, g_cb, g_cr, b_cb;
};

// Fixed-point tables with 6 fraction bits, built once on first use. For Cr = 255 the red entry is
// 1.402 * 127 * 64 + 0.5, cut to 11395, and 11395 >> 6 adds 178 to Y. Entry 128 is zero, so
// neutral chroma leaves Y unchanged.
const YccInverse& ycc_inverse() {
  static const YccInverse t = [] {
    YccInverse v{};
    for (int i = 0; i < 256; ++i) {
      const auto e = [i](double k) { return static_cast<std::int32_t>(k * (i - 128) * 64 + 0.5); };
      v.r_cr[i] = e(1.402);
      v.g_cb[i] = e(-0.34414);
      v.g_cr[i] = e(-0.71414);
      v.b_cb[i] = e(1.772);
    }
    return v;
  }();
  return t;
}

std::uint8_t clamp_byte(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Relies on the three bytes of the RGB storage being Y, Cb and Cr, and rewrites each triple in
// place. The samples are copied to locals first because the writes overwrite them.
Result<DynamicImage> ycbcr_to_rgb(const DynamicImage& px) {
  auto rgb = px.to_rgb8();
  if (!rgb) return fail(std::move(rgb.error()));
  const auto& t = ycc_inverse();
  for (auto p = rgb->inner_pixels_mut(); p.size() >= 3; p = p.subspan(3)) {
    const std::int32_t y = p[0], cb = p[1], cr = p[2];
    p[0] = clamp_byte(y + (t.r_cr[cr] >> 6));
    // Both parts are added before the shift. Shifting them separately would round down twice and
    // could leave green one too low.
    p[1] = clamp_byte(y + ((t.g_cb[cb] + t.g_cr[cr]) >> 6));
    p[2] = clamp_byte(y + (t.b_cb[cb] >> 6));
  }
  return DynamicImage(std::move(*rgb));
}

// Lets a typed buffer be returned where a DynamicImage is expected, passing an error through
// unchanged.
template <class B>
Result<DynamicImage> as_dynamic(Result<B> r) {
  if (!r) return fail(std::move(r.error()));
  return DynamicImage(std::move(*r));
}

Result<DynamicImage> rgb_rendering(const DynamicImage& px) { return as_dynamic(px.to_rgb8()); }

// Colour stage: the source as RGB, or RGBA for "PA" (palette colour, own alpha).
Result<DynamicImage> colour_stage(const Image& img, Mode m, const DynamicImage& px) {
  const auto palette = img.palette();
  // "PA" must be caught before convert_from_nonstandard, which also accepts it but looks at the
  // index alone and loses the pixel's alpha.
  if (m == Mode::PA) {
    auto la = px.to_luma_alpha8();
    if (!la) return fail(std::move(la.error()));
    return expand_palette_alpha(*la, palette ? std::span<const std::uint8_t>(*palette)
                                             : std::span<const std::uint8_t>());
  }
  auto x = convert_from_nonstandard(m, px, palette);
  if (!x) return fail(std::move(x.error()));
  if (*x) return std::move(**x);
  return rgb_rendering(px);
}

// 4 bytes per pixel from one 16-bit or 32-bit sample, through f.
template <class F>
Result<DynamicImage> scalar_plane(std::uint32_t w, std::uint32_t h, std::size_t n, F f) {
  auto out = raster::zeroed_samples<std::uint8_t>(4 * n);
  if (!out) return fail(std::move(out.error()));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = f(i);
    // The sample's bytes are stored lowest first: 300 becomes 44, 1, 0, 0. The buffer type is RGBA
    // only as a four-byte container, so callers must name "I" or "F" on the image they build from
    // it.
    std::memcpy(out->data() + 4 * i, &v, 4);  // little-endian host
  }
  auto b = raster::Rgba8Buffer::from_raw(w, h, std::move(*out));
  if (!b) return fail(ZudError::internal("I;16 conversion buffer shape mismatch"));
  return DynamicImage(std::move(*b));
}

// The 16-bit grey modes share one buffer type, so target is what tells the results apart. A plane
// with fewer than w * h samples is refused as an internal error.
Result<Image> luma16_image(std::uint32_t w, std::uint32_t h, common::Samples<std::uint16_t> v,
                           Mode target) {
  if (v.size() < std::size_t{w} * h)
    return fail(ZudError::internal("I;16 conversion buffer shape mismatch"));
  auto b = raster::Luma16Buffer::from_raw(w, h, std::move(v));
  if (!b) return fail(ZudError::internal("I;16 conversion buffer shape mismatch"));
  return image_of(std::move(*b), target);
}

}  // namespace

Result<SharedPixels> shared_pixels(const Image& img) { return materialized_shared_for_ops(img); }

// Name a mode whenever the storage does not settle it: four-byte RGBA storage here also carries
// "CMYK", "RGBX", "I" and "F".
Image image_of(DynamicImage pixels, std::optional<Mode> mode) {
  return Image::from_dynamic(std::move(pixels), std::move(mode));
}

// An empty optional is not a failure: it means the mode needs no conversion and the caller goes on
// with the pixels it has. A missing palette is handed on as an empty one. For "PA" the result is
// the palette colour without the alpha.
Result<std::optional<DynamicImage>> convert_from_nonstandard(Mode mode,
                                                             const DynamicImage& px,
                                                             const std::optional<Bytes>& palette) {
  const auto some = [](Result<DynamicImage> r) -> Result<std::optional<DynamicImage>> {
    if (!r) return fail(std::move(r.error()));
    return std::optional<DynamicImage>(std::move(*r));
  };
  if (mode == Mode::F) return some(color::f_to_rgb(px));
  if (mode == Mode::I) return some(color::i_to_rgb(px));
  if (mode == Mode::HSV) return some(color::hsv_to_rgb(px));
  if (mode == Mode::CMYK) return some(color::cmyk_to_rgb(px));
  if (mode == Mode::YCbCr) return some(ycbcr_to_rgb(px));
  if (mode == Mode::P || mode == Mode::PA) {
    auto idx = px.to_luma8();
    if (!idx) return fail(std::move(idx.error()));
    const Bytes none;
    return some(expand_palette(*idx, palette ? *palette : none, {}));
  }
  return std::optional<DynamicImage>();
}

// Pending transparency wins over the image's own palette alpha. A single index k becomes a full
// table, so k = 3 gives 256 entries of 255 with a 0 at position 3. A table taken from the image
// may be shorter than 256, so callers must check an index against its size and treat the rest as
// opaque.
std::optional<Bytes> palette_alpha_for_convert(const Image& img) {
  const auto pending = image::pending_palette_transparency(img);
  if (const auto* k = std::get_if<std::uint8_t>(&pending)) {
    Bytes t(256, 255);
    t[*k] = 0;
    return t;
  }
  if (const auto* t = std::get_if<Bytes>(&pending)) return *t;
  auto own = img.palette_alpha();
  if (own && !own->empty()) return own;
  return std::nullopt;
}

// For "PA" the result keeps its alpha and is therefore RGBA, not RGB, because it is the colour
// stage's output unchanged.
Result<Image> nonstandard_to_rgb_image(const Image& img, Mode m) {
  auto px = materialize(img);
  if (!px) return fail(std::move(px.error()));
  auto x = colour_stage(img, m, *px);
  if (!x) return fail(std::move(x.error()));
  return image_of(std::move(*x));
}

// Branches on target after one shared colour stage; a target without a branch of its own ends as
// RGB. Alpha is put back separately, since the colour stage carries it for "PA" but not for "P".
Result<Image> from_nonstandard(const Image& img, Mode m, Mode target) {
  auto px = shared_pixels(img);
  if (!px) return fail(std::move(px.error()));
  const DynamicImage& p = **px;
  // With two-byte storage the pixels can be expanded directly, sparing the copy that colour_stage
  // makes through to_luma_alpha8.
  if (m == Mode::PA && target == Mode::RGBA && p.variant() == DynamicVariant::ImageLumaA8) {
    const auto palette = img.palette();
    auto rgba = expand_palette_alpha(*p.get_if<raster::LumaA8Buffer>(),
                                     palette ? std::span<const std::uint8_t>(*palette)
                                             : std::span<const std::uint8_t>());
    if (!rgba) return fail(std::move(rgba.error()));
    return image_of(std::move(*rgba));
  }
  auto x = colour_stage(img, m, p);
  if (!x) return fail(std::move(x.error()));
  if (target == Mode::CMYK) {
    auto rgb = x->to_rgb8();
    if (!rgb) return fail(std::move(rgb.error()));
    auto cmyk = color::rgb_to_cmyk_inverse(*rgb);
    if (!cmyk) return fail(std::move(cmyk.error()));
    return image_of(std::move(*cmyk), Mode::CMYK);
  }
  if (target == Mode::L) {
    // The Y sample already is the grey, so "YCbCr" reads it from the source instead of computing
    // it again from rounded RGB.
    auto g = m == Mode::YCbCr ? ycbcr_luma8(p) : color::zud_grayscale_inner(*x, true);
    if (!g) return fail(std::move(g.error()));
    return image_of(std::move(*g));
  }
  if (target == Mode::LA) {
    if (m == Mode::YCbCr) {
      auto y = ycbcr_luma8(p);
      if (!y) return fail(std::move(y.error()));
      auto la = DynamicImage(std::move(*y)).to_luma_alpha8();
      if (!la) return fail(std::move(la.error()));
      return image_of(std::move(*la));
    }
    auto la = color::zud_grayscale_alpha(*x);
    if (!la) return fail(std::move(la.error()));
    auto bytes = la->inner_pixels_mut();
    if (m == Mode::PA) {
      const auto a = x->as_bytes();  // RGBA: palette colour and the pixel's alpha
      // Alpha is the second byte of each output pair and the fourth of each source pixel: pixel 2
      // goes from byte 11 to byte 5.
      for (std::size_t i = 0; 2 * i + 1 < bytes.size() && 4 * i + 3 < a.size(); ++i)
        bytes[2 * i + 1] = a[4 * i + 3];
    } else if (m == Mode::P) {
      // The colour stage has lost the indices, so they are read again from the source to look up
      // each pixel's alpha.
      if (const auto table = palette_alpha_for_convert(img)) {
        auto idx = p.to_luma8();
        if (!idx) return fail(std::move(idx.error()));
        const auto s = idx->samples();
        for (std::size_t i = 0; i < s.size() && 2 * i + 1 < bytes.size(); ++i)
          bytes[2 * i + 1] = s[i] < table->size() ? (*table)[s[i]] : 255;
      }
    }
    return image_of(std::move(*la));
  }
  if (target == Mode::RGBA) {
    if (m == Mode::P) {
      // x holds colour only, so with a palette alpha table the indices are expanded afresh with
      // colour and alpha together. Without one, the plain path below adds opaque alpha.
      if (const auto alpha = img.palette_alpha(); alpha && !alpha->empty()) {
        auto idx = p.to_luma8();
        if (!idx) return fail(std::move(idx.error()));
        const auto palette = img.palette();
        auto rgba = expand_palette(*idx, palette ? *palette : Bytes{}, *alpha);
        if (!rgba) return fail(std::move(rgba.error()));
        return image_of(std::move(*rgba));
      }
    }
    auto rgba = as_dynamic(x->to_rgba8());
    if (!rgba) return fail(std::move(rgba.error()));
    return image_of(std::move(*rgba));
  }
  // "RGB"
  auto rgb = rgb_rendering(*x);
  if (!rgb) return fail(std::move(rgb.error()));
  return image_of(std::move(*rgb));
}

// "CMYK" gets a luma computed from RGB, a few "I" and "F" pairs have direct kernels, and the rest
// goes through 8-bit grey. After the CMYK branch, any m other than "F" is handled as "I".
Result<Image> from_scalar32(const Image& img, Mode m, Mode target, const DitherText& dither) {
  auto px = shared_pixels(img);
  if (!px) return fail(std::move(px.error()));
  const DynamicImage& p = **px;
  const auto keep = [](Result<DynamicImage> r, std::optional<Mode> mode) -> Result<Image> {
    if (!r) return fail(std::move(r.error()));
    return image_of(std::move(*r), std::move(mode));
  };
  if (m == Mode::CMYK) {
    auto rgb = color::cmyk_to_rgb(p);
    if (!rgb) return fail(std::move(rgb.error()));
    const auto s = rgb->as_bytes();
    const auto [w, h] = p.dimensions();
    const bool as_float = target == Mode::F;
    return keep(scalar_plane(w, h, s.size() / 3,
                             [&](std::size_t i) -> std::uint32_t {
                               const std::uint32_t r = s[3 * i], g = s[3 * i + 1], b = s[3 * i + 2];
                               // The weighted sum is at most 255000, which a float holds exactly,
                               // so only the division rounds. (10, 20, 30) gives 18150 / 1000 =
                               // 18.15.
                               if (as_float)
                                 return std::bit_cast<std::uint32_t>(
                                     static_cast<float>(299 * r + 587 * g + 114 * b) / 1000.0f);
                               // The weights add up to 65536 and 32768 rounds to nearest, so white
                               // stays 255 and (10, 20, 30) gives 1222248 >> 16 = 18. The largest
                               // sum fits easily in 32 bits.
                               return (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
                             }),
                target);
  }
  if (m == Mode::I && target == Mode::L) return keep(color::i_to_l(p), {});
  if (m == Mode::F && target == Mode::RGB) return keep(color::f_to_rgb(p), {});
  if (m == Mode::F && target == Mode::I) return keep(color::f_to_i(p), Mode::I);
  if (m == Mode::I && target == Mode::F) return keep(color::i_to_f(p), Mode::F);
  if (m == Mode::I && target == Mode::RGB) return keep(color::i_to_rgb(p), {});
  // On through "L" with the caller's dither, as an "L" image of these values.
  auto grey = m == Mode::F ? color::f_to_l(p) : color::i_to_l(p);
  if (!grey) return fail(std::move(grey.error()));
  return convert(image_of(std::move(*grey)), target, std::nullopt, dither);
}

// Widening to "I" or "F" loses nothing, as a float represents integers up to 65535 exactly. Other
// targets are reduced to "L" first, and the caller's dither is applied in the second conversion.
Result<Image> from_luma16(const Image& img, Mode target, const DitherText& dither) {
  if (target == Mode::I || target == Mode::F) {
    // Every 16-bit grey mode holds its sample values; none is reordered.
    auto px = shared_pixels(img);
    if (!px) return fail(std::move(px.error()));
    const auto* b = (*px)->get_if<raster::Luma16Buffer>();
    if (!b) return fail(ZudError::internal("invalid unsigned-16 storage"));
    const auto v = b->samples();
    const bool as_float = target == Mode::F;
    auto out = scalar_plane(b->width(), b->height(), v.size(), [&](std::size_t i) {
      return as_float ? std::bit_cast<std::uint32_t>(static_cast<float>(v[i]))
                      : std::uint32_t{v[i]};
    });
    if (!out) return fail(std::move(out.error()));
    return image_of(std::move(*out), target);
  }
  auto grey = convert(img, Mode::L);
  if (!grey) return grey;
  return convert(*grey, target, std::nullopt, dither);
}

// Integer sources keep their values, limited to 16 bits. Other sources pass through "L" and are
// widened without scaling, so white becomes 255 and not 65535. Palette images are refused.
Result<Image> to_luma16(const Image& img, Mode s, Mode target) {
  if (s == Mode::P) return fail(ZudError::value("conversion not supported"));
  if (s == Mode::I || mode_i16(s)) {
    auto px = materialize(img);
    if (!px) return fail(std::move(px.error()));
    const auto [w, h] = px->dimensions();
    const std::size_t n = std::size_t{w} * h;
    common::Samples<std::uint16_t> v;
    if (const auto* b = px->get_if<raster::Luma16Buffer>()) {
      v.assign(b->samples().begin(), b->samples().end());
    } else {
      const auto bytes = px->as_bytes();
      // Sized by the bytes really present. If they cover fewer than w * h pixels, the plane comes
      // out short and luma16_image reports it.
      auto z = raster::zeroed_samples<std::uint16_t>(std::min(n, bytes.size() / 4));
      if (!z) return fail(std::move(z.error()));
      v = std::move(*z);
      for (std::size_t i = 0; i < v.size(); ++i) {
        std::int32_t x;
        std::memcpy(&x, bytes.data() + 4 * i, 4);
        // Clamping prevents wrap-around: -5 becomes 0 and 70000 becomes 65535, where a bare cast
        // would give 65531 and 4464.
        v[i] = static_cast<std::uint16_t>(std::clamp(x, 0, 65535));
      }
    }
    return luma16_image(w, h, std::move(v), target);
  }
  // "YCbCr" goes through RGB first, so its grey is computed from colour rather than taken from the
  // Y sample.
  Result<Image> base = s == Mode::YCbCr ? convert(img, Mode::RGB) : Result<Image>(img);
  if (base) base = convert(*base, Mode::L);
  if (!base) return base;
  auto px = materialize(*base);
  if (!px) return fail(std::move(px.error()));
  auto grey = px->to_luma8();
  if (!grey) return fail(std::move(grey.error()));
  const auto g = grey->samples();
  auto v = raster::zeroed_samples<std::uint16_t>(g.size());
  if (!v) return fail(std::move(v.error()));
  std::copy(g.begin(), g.end(), v->begin());
  return luma16_image(grey->width(), grey->height(), std::move(*v), target);
}

Result<Image> luma16_to_cmyk(const Image& img) {
  auto px = materialize(img);
  if (!px) return fail(std::move(px.error()));
  auto grey = px->to_luma8();
  if (!grey) return fail(std::move(grey.error()));
  const auto g = grey->samples();
  auto out = raster::zeroed_samples<std::uint8_t>(4 * g.size());
  if (!out) return fail(std::move(out.error()));
  // Cyan, magenta and yellow stay at the zeroes of the fresh buffer, and black alone carries the
  // image: grey 200 gives K = 55.
  for (std::size_t i = 0; i < g.size(); ++i) (*out)[4 * i + 3] = static_cast<std::uint8_t>(255 - g[i]);
  auto b = raster::Rgba8Buffer::from_raw(grey->width(), grey->height(), std::move(*out));
  if (!b) return fail(ZudError::internal("CMYK conversion buffer shape mismatch"));
  return image_of(std::move(*b), Mode::CMYK);
}

// Alpha is divided out before anything else, because the colour samples are scaled by it. The
// matching straight mode is then finished; any other target loses its alpha in the RGB step and
// continues through convert.
Result<Image> from_premultiplied(const Image& img, Mode s, Mode target,
                                 const DitherText& dither) {
  auto px = shared_pixels(img);
  if (!px) return fail(std::move(px.error()));
  auto un = resample::unpremultiply_alpha(**px);
  if (!un) return fail(std::move(un.error()));
  if ((s == Mode::La && target == Mode::LA) || (s == Mode::RGBa && target == Mode::RGBA))
    return image_of(std::move(*un));
  auto rgb = rgb_rendering(*un);
  if (!rgb) return fail(std::move(rgb.error()));
  return convert(image_of(std::move(*rgb)), target, std::nullopt, dither);
}

// The matching pairs are really multiplied by their alpha. Grey and palette sources are refused,
// and what remains goes through RGB, which drops alpha, so no multiplication follows.
Result<Image> to_premultiplied(const Image& img, Mode s, Mode target,
                               const DitherText& dither) {
  if ((s == Mode::LA && target == Mode::La) || (s == Mode::RGBA && target == Mode::RGBa)) {
    auto px = shared_pixels(img);
    if (!px) return fail(std::move(px.error()));
    auto pre = resample::premultiply_alpha(**px);
    if (!pre) return fail(std::move(pre.error()));
    // Premultiplied and straight pixels share their storage types, so without target the result
    // would pass for ordinary "LA" or "RGBA".
    return image_of(std::move(*pre), target);
  }
  if (mode_in(s, {Mode::F, Mode::I, Mode::L, Mode::LA}) || mode_i16(s))
    return fail(ZudError::value("conversion from L to " + std::string(mode_text(target)) + " not supported"));
  if (s == Mode::P) return fail(ZudError::value("conversion not supported"));
  auto rgb = convert(img, Mode::RGB, std::nullopt, dither);
  if (!rgb) return rgb;
  auto px = shared_pixels(*rgb);
  if (!px) return fail(std::move(px.error()));
  auto out = target == Mode::RGBa ? as_dynamic((*px)->to_rgba8())
                              : as_dynamic(color::zud_grayscale_alpha(**px));
  if (!out) return fail(std::move(out.error()));
  return image_of(std::move(*out), target);
}

// "LA" and "PA" go through RGBA so that their alpha ends up in the fourth byte; other sources go
// through RGB and get 255 there. A "P" source then has that byte filled from its transparency
// table.
Result<Image> to_rgbx(const Image& img, Mode s, const DitherText& dither) {
  auto base = convert(img, mode_in(s, {Mode::LA, Mode::PA}) ? Mode::RGBA : Mode::RGB, std::nullopt, dither);
  if (!base) return base;
  auto px = shared_pixels(*base);
  if (!px) return fail(std::move(px.error()));
  auto rgba = (*px)->to_rgba8();
  if (!rgba) return fail(std::move(rgba.error()));
  if (s == Mode::P) {
    if (const auto table = palette_alpha_for_convert(img)) {
      // The indices must come from img, because base already holds colours. Both images have their
      // pixels in the same order, so index i belongs to byte 4 * i + 3.
      auto own = shared_pixels(img);
      if (!own) return fail(std::move(own.error()));
      auto idx = (*own)->to_luma8();
      if (!idx) return fail(std::move(idx.error()));
      const auto k = idx->samples();
      auto bytes = rgba->inner_pixels_mut();
      for (std::size_t i = 0; i < k.size() && 4 * i + 3 < bytes.size(); ++i)
        bytes[4 * i + 3] = k[i] < table->size() ? (*table)[k[i]] : 255;
    }
  }
  return image_of(std::move(*rgba), Mode::RGBX);
}

// Keeps each index and copies the palette unchanged, so no colour is quantized again and the two
// stay matched. The alpha stored per pixel is dropped; what survives is the alpha per palette
// entry, empty if the source has none.
Result<Image> palette_alpha_to_palette(const Image& img) {
  auto px = shared_pixels(img);
  if (!px) return fail(std::move(px.error()));
  auto idx = (*px)->to_luma8();
  if (!idx) return fail(std::move(idx.error()));
  Image out(Image::Variant(std::in_place_type<PalettedData>));
  auto& d = std::get<PalettedData>(out.variant_mut());
  d.indices = std::make_shared<const raster::Luma8Buffer>(std::move(*idx));
  d.palette = img.palette().value_or(Bytes{});
  d.palette_alpha = img.palette_alpha().value_or(Bytes{});
  d.exif = image::exif_metadata(img);
  d.info = image::image_info(img);
  d.index_pixels = pipeline_mode_cache();
  d.format = img.format();
  return out;
}

}  // namespace quarne::convert
