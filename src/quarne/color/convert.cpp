#include "quarne/color/convert.h"

#include <array>
#include <cmath>
#include <memory>

#include "common/checked.h"
#include "common/format.h"
#include "quarne/color/convert_eager.h"
#include "quarne/color/lab.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/materialize.h"
#include "quarne/image/palette.h"
#include "quarne/mode.h"

namespace quarne::convert {

namespace {

// Targets that need colour samples, which Lab bytes are not.
bool colour_target(Mode t) {
  return mode_in(t, {Mode::P, Mode::PA, Mode::RGB, Mode::RGBA, Mode::CMYK, Mode::YCbCr, Mode::HSV});
}

Result<Image> matrix_convert(const Image& img, Mode target, const std::vector<double>& m) {
  const std::size_t len = m.size();
  const bool ok = (len == 4 && mode_in(target, {Mode::L, Mode::RGB})) ||
                  (len == 12 && target == Mode::RGB);
  if (!ok) return fail(ZudError::value(common::format("Matrix must be 4 or 12 elements, got {}", len)));
  auto px = shared_pixels(img);
  if (!px) return fail(std::move(px.error()));
  auto rgb = (*px)->to_rgb8();
  if (!rgb) return fail(std::move(rgb.error()));
  const unsigned out_c = target == Mode::L ? 1 : 3;
  const auto [w, h] = rgb->dimensions();
  const std::uint64_t n = std::uint64_t{w} * h;
  auto out = raster::zeroed_samples<std::uint8_t>(static_cast<std::size_t>(n * out_c));
  if (!out) return fail(std::move(out.error()));
  const auto row = [&](std::size_t k, double r, double g, double b) {
    // Halves away from zero; NaN stores 0, out-of-range sums saturate.
    const double v = ((m[4 * k] * r + m[4 * k + 1] * g) + m[4 * k + 2] * b) + m[4 * k + 3];
    return common::saturating_cast<std::uint8_t>(std::round(v));
  };
  const auto s = rgb->samples();
  for (std::size_t i = 0; i < n; ++i) {
    const double r = s[3 * i], g = s[3 * i + 1], b = s[3 * i + 2];
    if (out_c == 1) {
      (*out)[i] = row(0, r, g, b);
    } else {
      (*out)[3 * i] = row(0, r, g, b);
      if (len == 12) {
        (*out)[3 * i + 1] = row(1, r, g, b);
        (*out)[3 * i + 2] = row(2, r, g, b);
      }
    }
  }
  if (out_c == 1) {
    auto b = raster::Luma8Buffer::from_raw(w, h, std::move(*out));
    if (!b) return fail(ZudError::value("matrix conversion failed"));
    return image_of(std::move(*b));
  }
  auto b = raster::Rgb8Buffer::from_raw(w, h, std::move(*out));
  if (!b) return fail(ZudError::value("matrix conversion failed"));
  return image_of(std::move(*b));
}

Result<Image> from_bilevel(const Image& img, Mode target, const Matrix& matrix,
                           const DitherText& dither) {
  auto px = shared_pixels(img);
  if (!px) return fail(std::move(px.error()));
  auto grey = (*px)->to_luma8();
  if (!grey) return fail(std::move(grey.error()));
  for (auto& b : grey->inner_pixels_mut()) b = b ? 255 : 0;
  return convert(image_of(std::move(*grey)), target, matrix, dither);
}

Image record_lazy(const Image& img, PipelineOp op, std::optional<Mode> mode) {
  Image out = img.push_op(std::move(op));
  if (mode)
    if (auto* node = out.pipeline_mut()) node->explicit_mode = mode;
  return out;
}

op::Convert convert_op(Mode target) {
  op::Convert rec;
  rec.target = target;
  return rec;
}

}  // namespace

Result<std::uint8_t> parse_dither(const DitherText& dither) {
  if (!dither) return std::uint8_t{1};
  if (*dither == "NONE" || *dither == "none") return std::uint8_t{0};
  if (*dither == "FLOYDSTEINBERG" || *dither == "floydsteinberg") return std::uint8_t{1};
  return fail(ZudError::type("'str' object cannot be interpreted as an integer"));
}

std::optional<Mode> explicit_mode_for(Mode mode) {
  if (mode_in(mode, {Mode::One, Mode::F, Mode::I, Mode::P, Mode::HSV, Mode::LAB, Mode::CMYK,
                     Mode::YCbCr}))
    return mode;
  return std::nullopt;
}

bool is_nonstandard_mode(Mode mode) {
  return mode_in(mode, {Mode::F, Mode::I, Mode::P, Mode::PA, Mode::HSV, Mode::CMYK, Mode::YCbCr});
}

namespace {

Result<Image> convert_unkeyed(const Image& img, Mode t, const Matrix& matrix,
                              const DitherText& dither);

// Pixels of `src` equal to its colour key get alpha 0 in `converted`, an
// "LA" or "RGBA" image of the same size.
Result<Image> keyed_alpha(const Image& src, Mode mode,
                          const std::array<std::uint16_t, 3>& key, const Image& converted) {
  auto from = shared_pixels(src);
  if (!from) return fail(std::move(from.error()));
  auto to = shared_pixels(converted);
  if (!to) return fail(std::move(to.error()));
  auto copy = (**to).clone();
  if (!copy) return fail(std::move(copy.error()));
  raster::DynamicImage out = std::move(*copy);
  auto bytes = out.as_bytes_mut();
  if (!bytes) return fail(ZudError::internal("converted image has no byte samples"));
  const std::size_t stride = out.bytes_per_pixel();
  const std::size_t n = bytes->size() / stride;
  auto clear = [&](std::size_t i) { (*bytes)[stride * i + stride - 1] = 0; };
  const raster::DynamicImage& p = **from;
  if (const auto* wide = p.get_if<raster::Luma16Buffer>()) {
    const auto v = wide->samples();
    for (std::size_t i = 0; i < n && i < v.size(); ++i)
      if (v[i] == key[0]) clear(i);
  } else if (mode == Mode::RGB) {
    const auto v = p.as_bytes();
    for (std::size_t i = 0; i < n && 3 * i + 2 < v.size(); ++i)
      if (v[3 * i] == key[0] && v[3 * i + 1] == key[1] && v[3 * i + 2] == key[2]) clear(i);
  } else {
    auto grey = p.to_luma8();
    if (!grey) return fail(std::move(grey.error()));
    const auto v = grey->samples();
    const bool bilevel = mode == Mode::One;
    for (std::size_t i = 0; i < n && i < v.size(); ++i)
      if ((bilevel && v[i] ? 255 : v[i]) == key[0]) clear(i);
  }
  return image_of(std::move(out));
}

}  // namespace

Result<Image> convert(const Image& img, std::string_view t, const Matrix& matrix,
                      const DitherText& dither) {
  if (const std::optional<Mode> target = mode_from_text(t))
    return convert(img, *target, matrix, dither);
  auto s = img.mode();
  if (!s) return fail(std::move(s.error()));
  if (*s == Mode::La && !matrix)
    return fail(ZudError::value("conversion from La to L not supported"));
  return fail(ZudError::value("image has wrong mode"));
}

Result<Image> convert(const Image& img, Mode t, const Matrix& matrix, const DitherText& dither) {
  // A file's colour key becomes alpha wherever the conversion makes some.
  if (!matrix && mode_in(t, {Mode::LA, Mode::La, Mode::RGBA, Mode::RGBa}))
    if (const auto key = image::color_key(img)) {
      auto s = img.mode();
      if (!s) return fail(std::move(s.error()));
      const Mode straight = t == Mode::La ? Mode::LA : t == Mode::RGBa ? Mode::RGBA : t;
      auto plain = convert_unkeyed(img, straight, matrix, dither);
      if (!plain) return plain;
      auto keyed = keyed_alpha(img, *s, *key, *plain);
      if (!keyed || straight == t) return keyed;
      return convert(*keyed, t, matrix, dither);
    }
  return convert_unkeyed(img, t, matrix, dither);
}

namespace {

Result<Image> convert_unkeyed(const Image& img, Mode t, const Matrix& matrix,
                              const DitherText& dither) {
  auto s_r = img.mode();
  if (!s_r) return fail(std::move(s_r.error()));
  const Mode s = *s_r;
  if (s == Mode::La && !matrix && t != Mode::La && t != Mode::LA)
    return fail(ZudError::value("conversion from La to L not supported"));
  if (s == Mode::One && t != Mode::One) return from_bilevel(img, t, matrix, dither);
  if (matrix) return matrix_convert(img, t, *matrix);
  if (s == Mode::CMYK && t == Mode::RGB) return record_lazy(img, convert_op(Mode::RGB), {});
  if (t == s) return img.copy();
  if (t == Mode::LAB) {
    Result<Image> x = mode_i16(s) ? convert(img, Mode::L) : Result<Image>(img);
    if (x) x = convert(*x, Mode::RGB);
    if (!x) return x;
    auto profile = std::make_shared<const Bytes>(lab::quarne_lab_icc_profile());
    op::ConvertLab rec;
    rec.profile = std::move(profile);
    return record_lazy(*x, std::move(rec), Mode::LAB);
  }
  if (s == Mode::La || (s == Mode::RGBa && t != Mode::P && t != Mode::PA))
    return from_premultiplied(img, s, t, dither);
  if (mode_in(t, {Mode::La, Mode::RGBa})) return to_premultiplied(img, s, t, dither);
  if (t == Mode::RGBX) return to_rgbx(img, s, dither);
  if (s == Mode::PA && t == Mode::P) return palette_alpha_to_palette(img);
  if (mode_i16(s) && mode_in(t, {Mode::F, Mode::I, Mode::P, Mode::PA, Mode::HSV, Mode::YCbCr}))
    return from_luma16(img, t, dither);
  if (mode_i16(t)) return to_luma16(img, s, t);

  const Mode m = img.explicit_mode().value_or(s);
  if ((m == Mode::I && t == Mode::L) || (mode_in(m, {Mode::F, Mode::I}) && t != Mode::PA))
    return from_scalar32(img, m, t, dither);
  if (m == Mode::LAB && colour_target(t)) {
    // Back to colour samples through RGB, then on as from RGB.
    Image rgb = record_lazy(img, convert_op(Mode::RGB), {});
    if (t == Mode::RGB) return rgb;
    return convert(rgb, t, matrix, dither);
  }
  if (t == Mode::PA) {
    auto d = parse_dither(dither);
    if (!d) return fail(std::move(d.error()));
    return convert_to_palette_alpha(img, m, *d);
  }
  if (is_nonstandard_mode(m) && mode_in(t, {Mode::F, Mode::I, Mode::P, Mode::HSV, Mode::YCbCr}) &&
      t != m && !(m == Mode::CMYK && mode_in(t, {Mode::F, Mode::I}))) {
    auto rgb = nonstandard_to_rgb_image(img, m);
    if (!rgb) return rgb;
    return convert(*rgb, t, matrix, dither);
  }
  if (t == Mode::CMYK && mode_i16(m)) return luma16_to_cmyk(img);
  if (is_nonstandard_mode(m) && (!is_nonstandard_mode(t) || t == Mode::CMYK) &&
      !(m == Mode::PA && t == Mode::RGB) && t != Mode::One)
    return from_nonstandard(img, m, t);

  auto d = parse_dither(dither);
  if (!d) return fail(std::move(d.error()));
  if (t == Mode::P) return to_palette(img, s, *d);
  if (t == Mode::One) return to_bilevel(img, m, *d);
  if (m == Mode::CMYK && mode_in(t, {Mode::I, Mode::F})) return from_scalar32(img, m, t, dither);
  if (s == Mode::RGB && t == Mode::L) return record_lazy(img, op::Grayscale{}, {});
  if (!traits(t).record_target)
    return fail(ZudError::value("Unknown mode: " + std::string(mode_text(t))));
  return record_lazy(img, convert_op(t), explicit_mode_for(t));
}

}  // namespace

}  // namespace quarne::convert
