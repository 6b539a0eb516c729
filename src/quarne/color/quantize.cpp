// Image::quantize and Image::quantize_to_palette: argument checks, the
// choice of quantiser, and the paletted result.
#include "quarne/color/quantize.h"

#include <algorithm>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/color/convert.h"
#include "quarne/color/error_diffusion.h"
#include "quarne/image/chain.h"
#include "quarne/image/materialize.h"
#include "quarne/image/palette.h"
#include "quarne/telemetry_counters.h"

namespace quarne::quantize {

using raster::DynamicImage;
using raster::DynamicVariant;

namespace {

constexpr const char* RGBA_METHODS =
    "Fast Octree (method == 2) and libimagequant (method == 3) are the only valid methods for "
    "quantizing RGBA images";
constexpr const char* NO_DEPENDENCY =
    "dependency required by this method was not enabled at compile time";

// Modes whose stored bytes are not the colours they show are rendered first.
Result<Image> colour_rendering(const Image& img, Mode mode) {
  if (mode == Mode::LAB) return fail(ZudError::value("image has wrong mode"));
  if (mode_in(mode, {Mode::PA, Mode::RGBa})) return convert::convert(img, Mode::RGBA);
  // Transparency recorded but not yet applied counts as palette alpha too.
  if (mode == Mode::P)
    return convert::convert(img, image::has_transparency_data(img) ? Mode::RGBA : Mode::RGB);
  if (mode_in(mode, {Mode::CMYK, Mode::YCbCr, Mode::HSV, Mode::I, Mode::F, Mode::RGBX}))
    return convert::convert(img, Mode::RGB);
  return img;
}

// A paletted image over an index plane of width × height bytes.
Result<Image> paletted(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> indices,
                       Bytes palette, Bytes palette_alpha) {
  const std::uint64_t n = std::uint64_t{w} * h;
  auto plane = raster::zeroed_bytes(static_cast<std::size_t>(n));
  if (!plane) return fail(std::move(plane.error()));
  std::copy_n(indices.begin(), std::min<std::size_t>(indices.size(), plane->size()), plane->begin());
  auto buffer = raster::Luma8Buffer::from_raw(w, h, std::move(*plane));
  if (!buffer) return fail(ZudError::internal("index plane size mismatch"));
  Image out(Image::Variant(std::in_place_type<PalettedData>));
  auto& d = std::get<PalettedData>(out.variant_mut());
  d.indices = std::make_shared<const raster::Luma8Buffer>(std::move(*buffer));
  d.palette = std::move(palette);
  d.palette_alpha = std::move(palette_alpha);
  d.index_pixels = pipeline_mode_cache();
  return out;
}

Bytes drop_fourth(const Bytes& quads, Bytes* fourth) {
  Bytes rgb;
  rgb.reserve(quads.size() / 4 * 3);
  for (std::size_t i = 0; i + 3 < quads.size(); i += 4) {
    rgb.insert(rgb.end(), {quads[i], quads[i + 1], quads[i + 2]});
    if (fourth) fourth->push_back(quads[i + 3]);
  }
  return rgb;
}

}  // namespace

Result<Image> quantize(const Image& img, std::uint32_t colors, std::int32_t kmeans,
                       std::int32_t method) {
  if (colors - 1 >= 256) return fail(ZudError::value("bad number of colors"));
  if (method == 3) return fail(ZudError::value(NO_DEPENDENCY));
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  auto source = colour_rendering(img, *mode);
  if (!source) return fail(std::move(source.error()));
  auto shared = materialized_shared_for_ops(*source);
  if (!shared) return fail(std::move(shared.error()));
  const DynamicImage& px = **shared;
  const auto [w, h] = px.dimensions();
  const auto rendered_mode = source->explicit_mode();
  const bool rgba = px.variant() == DynamicVariant::ImageRgba8 || rendered_mode == Mode::RGBA;
  const bool rgb_as_stored = px.variant() == DynamicVariant::ImageRgb8 &&
                             (!rendered_mode || rendered_mode == Mode::RGB);

  // Stored samples where they are the layout asked for, else one converted copy.
  std::optional<DynamicImage> scratch;
  const auto samples = [&](DynamicVariant v) -> Result<std::span<const std::uint8_t>> {
    if (px.variant() == v) return px.as_bytes();
    if (v == DynamicVariant::ImageRgba8) {
      auto c = px.to_rgba8();
      if (!c) return fail(std::move(c.error()));
      scratch.emplace(std::move(*c));
    } else {
      auto c = px.to_rgb8();
      if (!c) return fail(std::move(c.error()));
      scratch.emplace(std::move(*c));
    }
    return scratch->as_bytes();
  };
  Quantized q;
  Bytes palette_alpha;
  if (rgba) {
    if (method != 2) return fail(ZudError::value(RGBA_METHODS));
    auto bytes = samples(DynamicVariant::ImageRgba8);
    if (!bytes) return fail(std::move(bytes.error()));
    auto r = quantize_octree_rgba(*bytes, w, h, colors, true);
    if (!r) return fail(std::move(r.error()));
    q.indices = std::move(r->indices);
    q.palette = drop_fourth(r->palette, &palette_alpha);
    return paletted(w, h, q.indices, std::move(q.palette), std::move(palette_alpha));
  }
  if (method == 2) {
    auto bytes = samples(rgb_as_stored ? DynamicVariant::ImageRgb8 : DynamicVariant::ImageRgba8);
    if (!bytes) return fail(std::move(bytes.error()));
    auto r = rgb_as_stored ? quantize_octree_rgb(*bytes, w, h, colors)
                           : quantize_octree_rgba(*bytes, w, h, colors, false);
    if (!r) return fail(std::move(r.error()));
    q.indices = std::move(r->indices);
    q.palette = drop_fourth(r->palette, nullptr);
    return paletted(w, h, q.indices, std::move(q.palette), {});
  }
  auto stored = samples(DynamicVariant::ImageRgb8);
  if (!stored) return fail(std::move(stored.error()));
  // Rgb8 storage under another mode name is not RGB colour; it was rendered above.
  const std::span<const std::uint8_t> bytes = *stored;
  if (method == 1) {
    q = maxcoverage_quantize_rgb(bytes, colors, std::max(kmeans, 0));
  } else {
    q = median_cut_quantize_rgb(bytes, colors);
    if (kmeans > 0) {
      const std::size_t n = bytes.size() / 3;
      std::vector<std::uint32_t> wide(q.indices.begin(), q.indices.end());
      std::vector<Rgb> entries(q.palette.size() / 3);
      for (std::size_t k = 0; k < entries.size(); ++k)
        entries[k] = {q.palette[3 * k], q.palette[3 * k + 1], q.palette[3 * k + 2]};
      kmeans_refine(bytes.first(3 * n), entries, std::span(wide).first(std::min(n, wide.size())),
                    kmeans - 1);
      for (std::size_t i = 0; i < wide.size(); ++i) q.indices[i] = static_cast<std::uint8_t>(wide[i]);
      q.palette.clear();
      for (const Rgb& e : entries) q.palette.insert(q.palette.end(), e.begin(), e.end());
    }
  }
  return paletted(w, h, q.indices, std::move(q.palette), {});
}

Result<Image> quantize_to_palette(const Image& img, const Image& palette, bool dither) {
  auto shared = materialized_shared_for_ops(img);
  if (!shared) return fail(std::move(shared.error()));
  auto rgb = (*shared)->to_rgb8();
  if (!rgb) return fail(std::move(rgb.error()));
  const Bytes bytes = palette.palette().value_or(Bytes{});
  const std::size_t entries = std::min<std::size_t>(bytes.size() / 3, 256);
  const Bytes search(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(3 * entries));
  const std::uint32_t w = rgb->width(), h = rgb->height();
  if (w == 0 || h == 0)
    return fail(ZudError::dimension(common::format("image dimensions cannot be zero: {}×{}", w, h)));
  const std::uint64_t n = std::uint64_t{w} * h;
  if (n > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(n)));
  auto plane = raster::zeroed_bytes(static_cast<std::size_t>(n));
  if (!plane) return fail(std::move(plane.error()));
  record_pipeline_allocation(n);
  const auto nearest = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) -> std::uint32_t {
    std::uint32_t best = 0, bd = UINT32_MAX;
    for (std::size_t k = 0; k < entries; ++k) {
      const int dr = r - search[3 * k], dg = g - search[3 * k + 1], db = b - search[3 * k + 2];
      const auto d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
      if (d < bd) bd = d, best = static_cast<std::uint32_t>(k);
    }
    return best | std::uint32_t{search[3 * best]} << 8 | std::uint32_t{search[3 * best + 1]} << 16 |
           std::uint32_t{search[3 * best + 2]} << 24;
  };
  const auto s = rgb->samples();
  if (entries > 0) {
    if (dither) {
      if (auto r = color::diffuse_onto_palette(s, w, h, plane->data(), nearest); !r)
        return fail(std::move(r.error()));
    } else {
      for (std::size_t i = 0; i < n; ++i)
        (*plane)[i] = static_cast<std::uint8_t>(nearest(s[3 * i], s[3 * i + 1], s[3 * i + 2]));
    }
  }
  return paletted(w, h, *plane, bytes, palette.palette_alpha().value_or(Bytes{}));
}

}  // namespace quarne::quantize
