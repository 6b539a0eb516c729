/*
 * Either records one operation on the image or builds a degenerate image and blends it with the
 * original. The degenerate is a flat image for contrast and a grey version for colour, and a
 * straight alpha band of the source is carried into both. The blending path reads the source
 * twice, so its pixels are computed before the conversion that counts. The modes with a recorded
 * operation differ between the fronts, so each tests the mode itself.
 */
#include "quarne/ops/enhance.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "quarne/color/convert.h"
#include "quarne/compute/pool_cpu/ops/enhance.h"
#include "quarne/image/bands.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/materialize.h"
#include "quarne/ops/module_fns.h"
#include "quarne/raw_bytes.h"

namespace quarne {

namespace cpu_enhance = compute::pool_cpu::ops::enhance;

namespace {

Result<std::uint8_t> mean_grey_of(const Image& grey) {
  auto px = grey.materialized_shared();
  if (!px) return fail(px.error());
  const auto s = (*px)->as_bytes();
  // The sum is 64 bits wide so that large images cannot overflow it. An empty image returns 0
  // before the division, which would be 0 / 0.
  std::uint64_t sum = 0;
  for (std::uint8_t b : s) sum += b;
  if (s.empty()) return std::uint8_t{0};
  return cpu_enhance::clamp_byte(static_cast<double>(sum) / static_cast<double>(s.size()) + 0.5);
}

// The image converted, for a caller that reads the image itself as well (the
// enhancers blend it with what they build from the conversion): the image's
// pixels are computed first, so that both reads share them. A conversion
// refused without reading the image is refused before anything is computed.
Result<Image> converted_beside(const Image& image, Mode target) {
  // This first conversion shows whether the mode is refused. It is also the result when the image
  // has no pipeline or its pixels are already filled; otherwise the conversion below replaces it.
  auto converted = convert::convert(image, target);
  const PipelineData* node = image.pipeline();
  if (!converted || node == nullptr || node->pixels->is_filled()) return converted;
  if (auto px = image.materialized_shared(); !px) return fail(px.error());
  return convert::convert(image, target);
}

// The index of a straight (not premultiplied) alpha band.
std::optional<std::uint32_t> alpha_band(Mode mode) {
  // Premultiplied modes count as having no such band, so RGBa takes the paths without alpha.
  if (!mode_has_alpha(mode) || mode_premultiplied(mode)) return std::nullopt;
  return static_cast<std::uint32_t>(traits(mode).alpha_band);
}

}  // namespace

Result<Image> Image::contrast_degenerate() const {
  auto mode = this->mode();
  if (!mode) return fail(mode.error());
  if (mode_in(*mode, {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA, Mode::RGBX, Mode::CMYK})) {
    auto px = materialized_shared();
    if (!px) return fail(px.error());
    const raster::DynamicImage& src = **px;
    if (auto base = cpu_enhance::contrast_base(src, *mode)) {
      const auto s = src.as_bytes();
      const unsigned c = base->bands;
      auto out = raster::zeroed_bytes(s.size());
      if (!out) return fail(out.error());
      // All bytes get the first band's value; the loop then restores the source's alpha or, with
      // four bands and no alpha, writes the base's fourth value. With a base value of 20 and alpha
      // at index 1, the pixels (10, 200) and (30, 50) become (20, 200) and (20, 50).
      std::fill(out->begin(), out->end(), base->degenerate[0]);
      for (std::size_t i = 0; i + c <= s.size(); i += c) {
        if (base->alpha) (*out)[i + *base->alpha] = s[i + *base->alpha];
        else if (c == 4) (*out)[i + 3] = base->degenerate[3];
      }
      const auto [w, h] = src.dimensions();
      auto dyn = image_utils::raw_bytes_to_image_with_empty(w, h, std::move(*out), c, true);
      if (!dyn) return fail(dyn.error());
      // RGBX and CMYK have four bytes a pixel just as RGBA does, so the bytes alone would not tell
      // the mode.
      std::optional<Mode> keep;
      if (mode_in(*mode, {Mode::RGBX, Mode::CMYK})) keep = *mode;
      return Image::from_dynamic(std::move(*dyn), keep);
    }
  }
  auto grey = converted_beside(*this, Mode::L);
  if (!grey) return fail(grey.error());
  auto m = mean_grey_of(*grey);
  if (!m) return fail(m.error());
  auto size = grey->size();
  if (!size) return fail(size.error());
  // The mean repeated in the three low bytes under a full fourth byte, so one value serves both L
  // and RGBX: a mean of 100 gives 0xFF646464.
  const std::uint32_t fill = *m | (std::uint32_t{*m} << 8) | (std::uint32_t{*m} << 16) | 0xFF000000u;
  auto d = Image::new_image(Mode::L, size->first, size->second, fill);
  if (!d) return d;
  if (*mode == Mode::RGBX) {
    d = Image::new_image(Mode::RGBX, size->first, size->second, fill);
  } else if (*mode == Mode::RGBa) {
    // Refused only after the grey conversion and its mean have succeeded, so an error from those
    // comes first.
    return fail(ZudError::value("conversion from L to RGBa not supported"));
  } else if (*mode != Mode::L) {
    d = convert::convert(*d, *mode);
  }
  if (!d) return d;
  // The flat image was built from a single grey, so the alpha has to come from the source again.
  if (const auto a = alpha_band(*mode)) {
    auto alpha = image::getchannel(*this, *a);
    if (!alpha) return alpha;
    if (auto r = image::putalpha_data(*d, *alpha); !r) return fail(r.error());
  }
  if (auto r = load(*d); !r) return fail(r.error());
  return d;
}

Result<Image> Image::color_degenerate() const {
  auto mode = this->mode();
  if (!mode) return fail(mode.error());
  const Mode target = alpha_band(*mode) ? Mode::LA : Mode::L;
  if (*mode == target) return clone();
  if (*mode == Mode::RGBA) {
    // Factor 0 takes all the colour out and leaves the grey version. Loading it here makes a
    // failed computation show in this call.
    Image d = push_op(op::ColorSaturation{0.0});
    if (auto r = load(d); !r) return fail(r.error());
    return d;
  }
  auto grey = converted_beside(*this, target);
  if (!grey) return grey;
  if (*mode == Mode::RGBa) return fail(ZudError::value("conversion from L to RGBa not supported"));
  if (*mode == Mode::RGBX) {
    auto px = grey->materialized_shared();
    if (!px) return fail(px.error());
    const auto g = (*px)->as_bytes();
    const auto [w, h] = (*px)->dimensions();
    auto out = raster::zeroed_bytes(g.size() * 4);
    if (!out) return fail(out.error());
    // One grey byte becomes four: 90 gives 90, 90, 90, 255.
    for (std::size_t i = 0; i < g.size(); ++i) {
      (*out)[4 * i] = (*out)[4 * i + 1] = (*out)[4 * i + 2] = g[i];
      (*out)[4 * i + 3] = 255;
    }
    auto dyn = image_utils::raw_bytes_to_image_with_empty(w, h, std::move(*out), 4, true);
    if (!dyn) return fail(dyn.error());
    return Image::from_dynamic(std::move(*dyn), Mode::RGBX);
  }
  // Goes back to the image's own mode, so that both inputs of the blend agree.
  auto back = convert::convert(*grey, *mode);
  if (!back) return back;
  if (auto r = load(*back); !r) return fail(r.error());
  return back;
}

namespace ops::enhance {

Result<void> validate_mode(const Image& image, bool palette_message) {
  auto mode = image.mode();
  if (!mode) return fail(mode.error());
  if (*mode == Mode::P && palette_message) return fail(ZudError::value("cannot filter palette images"));
  if (mode_in(*mode, {Mode::One, Mode::P, Mode::PA, Mode::I, Mode::F}) || mode_i16(*mode))
    return fail(ZudError::value("image has wrong mode"));
  return {};
}

Result<Image> brightness(const Image& image, double factor) {
  if (auto r = validate_mode(image, false); !r) return fail(r.error());
  return image.push_op(op::Brightness{factor});
}

Result<Image> sharpness(const Image& image, double factor) {
  if (auto r = validate_mode(image, true); !r) return fail(r.error());
  return image.push_op(op::Sharpness{factor});
}

Result<Image> contrast(const Image& image, double factor) {
  auto mode = image.mode();
  if (!mode) return fail(mode.error());
  // HSV and YCbCr are recorded here, whereas color blends them. Modes outside the list are not
  // refused at this point; whether they fail is decided while the degenerate is built and blended.
  if (mode_in(*mode, {Mode::L, Mode::LA, Mode::RGB, Mode::HSV, Mode::RGBA, Mode::RGBX, Mode::CMYK,
                      Mode::YCbCr}))
    return image.push_op(op::Contrast{factor});
  auto d = image.contrast_degenerate();
  if (!d) return d;
  return module_fns::blend(*d, image, factor);
}

Result<Image> color(const Image& image, double factor) {
  auto mode = image.mode();
  if (!mode) return fail(mode.error());
  if (mode_in(*mode, {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA, Mode::RGBX, Mode::CMYK}))
    return image.push_op(op::ColorSaturation{factor});
  auto d = image.color_degenerate();
  if (!d) return d;
  return module_fns::blend(*d, image, factor);
}

}  // namespace ops::enhance

}  // namespace quarne
