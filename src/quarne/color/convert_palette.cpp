// The bilevel target "1" and the palette targets "P" and "PA".
#include <algorithm>

#include "quarne/color/convert_eager.h"
#include "quarne/color/kernels.h"
#include "quarne/color/quantize.h"
#include "quarne/color/web_palette.h"
#include "quarne/image/materialize.h"
#include "quarne/image/open.h"

namespace quarne::convert {

using raster::DynamicImage;
using raster::DynamicVariant;

namespace {

// Reduces an image to black and white or to palette indices, the latter with or without an alpha
// byte per pixel. The two-level route builds one grey plane, then either thresholds it or spreads
// the rounding error across it. The palette routes choose by source mode: a grey value serves as
// its own index into a grey ramp, an existing index is kept when alpha is being added, and colour
// goes to a quantizer. Source pixels are read through shared_pixels, and the outcome is packed
// into a new image.
Bytes identity_grayscale_palette() {
  Bytes p(768);
  for (std::size_t i = 0; i < 256; ++i) p[3 * i] = p[3 * i + 1] = p[3 * i + 2] = static_cast<std::uint8_t>(i);
  return p;
}

// The explicit mode is needed because the plane is ordinary 8-bit grey storage that happens to
// hold 0 and 255.
Image bilevel_image(raster::Luma8Buffer plane) { return image_of(std::move(plane), Mode::One); }

// Floyd-Steinberg on one grey value per pixel: 7/16 right, 3/16, 5/16, 1/16
// below, summed before one truncating division by 16.
Result<void> diffuse(std::span<const std::uint8_t> value, std::span<std::uint8_t> out,
                     std::uint32_t w, std::uint32_t h) {
  // One row of error sums in sixteenths, shifted by one: slot x + 1 belongs to column x. The shift
  // lets slot x be written for the next row while slot x + 1 still holds the sum from the row
  // above, so a single row is enough.
  auto row = raster::zeroed_samples<std::int32_t>(std::size_t{w} + 1);
  if (!row) return fail(std::move(row.error()));
  auto& e = *row;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::int32_t carry = 0, acc = 0, prev = 0;
    const std::size_t base = std::size_t{y} * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      // Both error terms are still in sixteenths here. For a first row starting 100, 100 the first
      // pixel gives 0 with error 100 and carry 700; the second becomes 100 + 700 / 16 = 143, gives
      // 255 and passes on the error -112.
      const std::int32_t v = value[base + x] + (carry + e[x + 1]) / 16;
      const std::int32_t c = std::clamp(v, 0, 255);
      const std::int32_t o = v > 128 ? 255 : 0;
      out[base + x] = static_cast<std::uint8_t>(o);
      // The error is taken from the clamped value, so a sum pushed out of range does not pile up:
      // v = 300 gives 255 with error 0.
      const std::int32_t err = c - o;
      // This slot serves column x - 1 of the next row: 3 parts from this pixel, plus 5 from the
      // pixel before it and 1 from the one before that, both gathered in acc. At x = 0 the slot
      // lies outside the row and is not read.
      e[x] = 3 * err + acc;
      acc = 5 * err + prev;
      carry = 7 * err;
      prev = err;
    }
    // The last column has no right neighbour to complete its sum inside the loop. Without this
    // line it would reuse the sum of an earlier row.
    e[w] = acc;
  }
  return {};
}

// A "PA" image from index and alpha planes (alpha 255 past its end).
Result<Image> palette_alpha_image(const Image& img, std::uint32_t w, std::uint32_t h,
                                  std::span<const std::uint8_t> idx,
                                  std::span<const std::uint8_t> alpha, Bytes palette) {
  const std::size_t n = std::size_t{w} * h;
  if (idx.size() < n) return fail(ZudError::value("palette conversion failed"));
  auto out = raster::zeroed_samples<std::uint8_t>(2 * n);
  if (!out) return fail(std::move(out.error()));
  for (std::size_t i = 0; i < n; ++i) {
    (*out)[2 * i] = idx[i];
    (*out)[2 * i + 1] = i < alpha.size() ? alpha[i] : 255;
  }
  auto b = raster::LumaA8Buffer::from_raw(w, h, std::move(*out));
  if (!b) return fail(ZudError::value("palette conversion failed"));
  LoadedData d;
  // "PA" and "LA" share the same two-byte storage, so the mode has to be stated.
  d.explicit_mode = Mode::PA;
  d.palette = std::move(palette);
  const Bytes exif = image::getexif(img);
  if (!exif.empty()) d.exif = exif;
  d.pixels = std::make_shared<const DynamicImage>(std::move(*b));
  d.image_mode = kestrine::ImageMode::La8;
  return Image(Image::Variant(std::move(d)));
}

}  // namespace

// Undithered CMYK has a kernel that yields the two-level plane directly. Other cases first get a
// grey plane, chosen by mode, which is then overwritten with the result.
Result<Image> to_bilevel(const Image& img, Mode m, std::uint8_t dither) {
  auto px = shared_pixels(img);
  if (!px) return fail(std::move(px.error()));
  const DynamicImage& p = **px;
  if (m == Mode::CMYK && dither == 0) {
    auto g = color::cmyk_to_binary_truncate(p);
    if (!g) return fail(std::move(g.error()));
    return bilevel_image(std::move(*g));
  }
  Result<raster::Luma8Buffer> grey = [&]() -> Result<raster::Luma8Buffer> {
    if (m == Mode::CMYK) return color::cmyk_to_grayscale_truncate(p);
    // Lab's L byte is its grey; its other bytes are no colour samples.
    if (m == Mode::LAB) return ycbcr_luma8(p);
    if (is_nonstandard_mode(m)) {
      auto x = convert_from_nonstandard(m, p, img.palette());
      if (!x) return fail(std::move(x.error()));
      if (*x) return color::zud_grayscale_inner(**x, false);
    }
    return color::zud_grayscale_inner(p, false);
  }();
  if (!grey) return fail(std::move(grey.error()));
  auto g = grey->inner_pixels_mut();
  // Palette sources are thresholded even when dithering is asked for. The cut sends 128 to 255,
  // while diffuse sends a sum of 128 to 0.
  if (dither == 0 || m == Mode::P || m == Mode::PA) {
    for (auto& v : g) v = v >= 128 ? 255 : 0;
    return bilevel_image(std::move(*grey));
  }
  const auto [w, h] = p.dimensions();
  common::Samples<std::uint8_t> value;
  // Dithered RGB diffuses its own truncated grey instead of the plane above, which then serves
  // only as output: (10, 20, 30) gives 18150 / 1000 = 18.
  if (p.variant() == DynamicVariant::ImageRgb8 && m == Mode::RGB) {
    auto v = raster::zeroed_samples<std::uint8_t>(g.size());
    if (!v) return fail(std::move(v.error()));
    value = std::move(*v);
    const auto s = p.as_bytes();
    for (std::size_t i = 0; i < value.size() && 3 * i + 2 < s.size(); ++i)
      value[i] = static_cast<std::uint8_t>((299 * s[3 * i] + 587 * s[3 * i + 1] + 114 * s[3 * i + 2]) / 1000);
  }
  // Without a separate plane, diffuse reads and writes the same memory. That works because it
  // reads a pixel before storing its output and keeps errors in its own row.
  const std::span<const std::uint8_t> v = value.empty() ? std::span<const std::uint8_t>(g) : value;
  if (auto r = diffuse(v, g, w, h); !r) return fail(std::move(r.error()));
  return bilevel_image(std::move(*grey));
}

Result<Image> to_palette(const Image& img, Mode s, std::uint8_t dither) {
  if (s == Mode::RGBA) return quantize::quantize(img, 256, 0, 2);
  auto px = shared_pixels(img);
  if (!px) return fail(std::move(px.error()));
  const DynamicImage& p = **px;
  const auto [w, h] = p.dimensions();
  raster::Luma8Buffer plane;
  Bytes palette;
  // Grey needs no quantizer: value 77 becomes index 77, and entry 77 of the ramp is (77, 77, 77).
  if (s == Mode::L || s == Mode::LA || s == Mode::One) {
    auto g = p.to_luma8();
    if (!g) return fail(std::move(g.error()));
    plane = std::move(*g);
    palette = identity_grayscale_palette();
  } else {
    auto rgb = p.to_rgb8();
    if (!rgb) return fail(std::move(rgb.error()));
    auto q = color::web_palette_quantize(rgb->samples(), w, h, dither == 1);
    if (!q) return fail(std::move(q.error()));
    auto b = raster::Luma8Buffer::from_raw(w, h, std::move(q->indices));
    if (!b) return fail(ZudError::value("palette conversion failed"));
    plane = std::move(*b);
    palette = std::move(q->palette);
  }
  Image out(Image::Variant(std::in_place_type<PalettedData>));
  auto& d = std::get<PalettedData>(out.variant_mut());
  d.indices = std::make_shared<const raster::Luma8Buffer>(std::move(plane));
  d.palette = std::move(palette);
  d.exif = image::exif_metadata(img);
  d.info = image::image_info(img);
  d.index_pixels = pipeline_mode_cache();
  return out;
}

Result<Image> convert_to_palette_alpha(const Image& img, Mode m, std::uint8_t dither) {
  auto px = shared_pixels(img);
  if (!px) return fail(std::move(px.error()));
  const DynamicImage& p = **px;
  const auto [w, h] = p.dimensions();
  if (m == Mode::RGBA) {
    // The colour plane goes through median cut; the alpha plane is kept.
    std::optional<raster::Rgba8Buffer> copy;
    // Borrows the source buffer when it is already RGBA. Otherwise the pointer refers into copy,
    // which is declared outside the branch to outlive it.
    const auto* rgba = p.get_if<raster::Rgba8Buffer>();
    if (!rgba) {
      auto c = p.to_rgba8();
      if (!c) return fail(std::move(c.error()));
      rgba = &copy.emplace(std::move(*c));
    }
    std::uint64_t bytes = 0;
    // The product of two 32-bit sizes fits in 64 bits, but three times that may not, so this is
    // checked before allocating.
    if (__builtin_mul_overflow(std::uint64_t{w} * h, 3, &bytes))
      return fail(ZudError::value("palette conversion failed"));
    auto colour = raster::zeroed_bytes(static_cast<std::size_t>(bytes));
    if (!colour) return fail(std::move(colour.error()));
    const auto s = rgba->samples();
    const std::size_t n = std::size_t{w} * h;
    std::vector<std::uint8_t> alpha(n);
    for (std::size_t i = 0; i < n && 4 * i + 3 < s.size(); ++i) {
      std::copy_n(&s[4 * i], 3, &(*colour)[3 * i]);
      alpha[i] = s[4 * i + 3];
    }
    auto plane = raster::Rgb8Buffer::from_raw(w, h, std::move(*colour));
    if (!plane) return fail(ZudError::value("palette conversion failed"));
    auto q = quantize::quantize(image_of(DynamicImage(std::move(*plane)), Mode::RGB), 256, 0, 0);
    if (!q) return fail(std::move(q.error()));
    // Indices and palette must both come from q, since they only have meaning as a pair.
    auto idx = materialized_shared_for_ops(*q);
    if (!idx) return fail(std::move(idx.error()));
    auto grey = (*idx)->to_luma8();
    if (!grey) return fail(std::move(grey.error()));
    return palette_alpha_image(img, w, h, grey->samples(), alpha, q->palette().value_or(Bytes{}));
  }
  const auto grey_of = [](const DynamicImage& d) { return d.to_luma8(); };
  if (m == Mode::One || m == Mode::L || m == Mode::LA || m == Mode::F || m == Mode::I) {
    // A placeholder that both branches below replace.
    Result<raster::Luma8Buffer> idx = fail(ZudError::internal("unreachable"));
    if (m == Mode::F || m == Mode::I) {
      auto rgb = m == Mode::F ? color::f_to_rgb(p) : color::i_to_rgb(p);
      if (!rgb) return fail(std::move(rgb.error()));
      idx = grey_of(*rgb);
    } else {
      idx = grey_of(p);
    }
    if (!idx) return fail(std::move(idx.error()));
    // "LA" keeps its own alpha; the other grey sources are opaque.
    std::vector<std::uint8_t> alpha;
    if (m == Mode::LA) {
      auto la = p.to_luma_alpha8();
      if (!la) return fail(std::move(la.error()));
      const auto s = la->samples();
      alpha.resize(s.size() / 2);
      for (std::size_t i = 0; i < alpha.size(); ++i) alpha[i] = s[2 * i + 1];
    }
    return palette_alpha_image(img, w, h, idx->samples(), alpha, identity_grayscale_palette());
  }
  if (m == Mode::P) {
    auto palette = img.palette();
    if (!palette) return fail(ZudError::value("palette conversion failed"));
    auto idx = grey_of(p);
    if (!idx) return fail(std::move(idx.error()));
    const auto k = idx->samples();
    // Indices past the end of the table stay opaque. With a table of 10 entries, index 12 keeps
    // alpha 255.
    std::vector<std::uint8_t> alpha(k.size(), 255);
    if (const auto table = palette_alpha_for_convert(img))
      for (std::size_t i = 0; i < k.size(); ++i)
        if (k[i] < table->size()) alpha[i] = (*table)[k[i]];
    return palette_alpha_image(img, w, h, k, alpha, std::move(*palette));
  }
  std::optional<DynamicImage> x;
  if (is_nonstandard_mode(m)) {
    auto r = convert_from_nonstandard(m, p, img.palette());
    if (!r) return fail(std::move(r.error()));
    x = std::move(*r);
  }
  auto rgb = (x ? *x : p).to_rgb8();
  if (!rgb) return fail(std::move(rgb.error()));
  auto q = color::web_palette_quantize(rgb->samples(), w, h, dither != 0);
  if (!q) return fail(std::move(q.error()));
  // The empty alpha span makes the whole result opaque.
  return palette_alpha_image(img, w, h, q->indices, {}, std::move(q->palette));
}

}  // namespace quarne::convert
