/*
 * Converts images between colour modes and does the palette remapping, grey conversion and two- or
 * three-colour toning that work on the same kind of pixel rows. Most paths run through map_from,
 * which obtains samples in a wanted 8-bit layout, and map_pixels, which allocates the output and
 * runs a small row function over pixel ranges. The mode argument says what stored bytes mean when
 * the storage type alone cannot, so it is generally tested before the variant. Conversions from
 * unusual modes first make RGB and then start again without a mode. The table at the end pairs
 * each operation with the mode its result carries.
 */
#include "quarne/compute/pool_cpu/ops/color.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/color/kernels.h"
#include "quarne/color/lab.h"
#include "quarne/color/pixel_rows.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/resample/passes.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_cpu::ops {

namespace {

using raster::Luma8Buffer;
using raster::LumaA8Buffer;
using raster::Rgb8Buffer;
using raster::Rgba8Buffer;

// The source's samples in 8-bit layout B: in place when it already holds B.
template <class B>
Result<std::span<const std::uint8_t>> samples_in(const DynamicImage& img,
                                                 std::optional<B>& scratch) {
  // The span points into img or into scratch, so both must stay alive and unchanged while it is
  // used. scratch stays empty if no conversion was needed.
  if (const auto* b = img.get_if<B>()) return b->samples();
  Result<B> copy = [&] {
    if constexpr (B::CHANNELS == 4) return img.to_rgba8();
    else if constexpr (B::CHANNELS == 3) return img.to_rgb8();
    else return img.to_luma8();
  }();
  if (!copy) return fail(std::move(copy.error()));
  scratch.emplace(std::move(*copy));
  return scratch->samples();
}

// out_c bytes per pixel from in_c bytes per pixel, f(src, dst, pixels) over
// row ranges on the row schedule; the output is allocated and counted here.
// f must write every byte of its output pixels.
template <class F>
EntryResult map_pixels(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h,
                       unsigned in_c, unsigned out_c, F f) {
  // The product is formed in 64 bits, so the limit check sees the true count even when w × h
  // exceeds 32 bits.
  const std::uint64_t n = std::uint64_t{w} * h;
  if (n > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(n)));
  // A source shorter than the image is accepted: pixels it does not cover stay zero. With 10 × 4
  // RGB pixels and 75 source bytes, 25 of 40 pixels are usable, and the output must be zeroed
  // beforehand.
  const std::size_t usable = std::min<std::size_t>(n, src.size() / in_c);
  // f writes every output byte when the source covers the image.
  auto out = usable == n ? raster::uninit_bytes(static_cast<std::size_t>(n * out_c))
                         : zeroed_bytes(static_cast<std::size_t>(n * out_c));
  if (!out) return fail(out.error());
  record_pipeline_allocation(n * out_c);
  std::uint8_t* dst = out->data();
  // f receives one run of pixels that may span several rows, and may be called for different
  // ranges at once, so it must not change shared state. In the example of 25 usable pixels, rows 2
  // to 4 give p0 = 20 and p1 = 25.
  for_rows(w, h, [&](std::uint32_t y0, std::uint32_t y1) {
    const std::size_t p0 = std::min(usable, std::size_t{y0} * w);
    const std::size_t p1 = std::min(usable, std::size_t{y1} * w);
    if (p1 > p0) f(src.data() + p0 * in_c, dst + p0 * out_c, p1 - p0);
  });
  return wrap_bytes(w, h, std::move(*out), out_c, true);
}

// scratch is local here because map_pixels finishes reading the span before this function returns.
template <class B, class F>
EntryResult map_from(const DynamicImage& img, unsigned out_c, F f) {
  std::optional<B> scratch;
  auto src = samples_in<B>(img, scratch);
  if (!src) return fail(src.error());
  const auto [w, h] = img.dimensions();
  return map_pixels(*src, w, h, B::CHANNELS, out_c, f);
}

// Writes the lowest byte first whatever the processor's byte order: 0x01020304 is stored as 04 03
// 02 01.
void put_le32(std::uint8_t* d, std::uint32_t v) {
  d[0] = static_cast<std::uint8_t>(v);
  d[1] = static_cast<std::uint8_t>(v >> 8);
  d[2] = static_cast<std::uint8_t>(v >> 16);
  d[3] = static_cast<std::uint8_t>(v >> 24);
}

// Returns the hue byte and stores the saturation through s_out. The three samples must not all be
// equal, since diff is a divisor; that also makes maxc nonzero. The mix of float and double
// decides which way borderline values truncate, so changing a step's precision can change output
// bytes.
std::uint8_t hsv_hue_sat(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t* s_out) {
  const std::uint8_t maxc = std::max({r, g, b}), minc = std::min({r, g, b});
  const float diff = static_cast<float>(maxc - minc);
  const float rc = (maxc - r) / diff, gc = (maxc - g) / diff, bc = (maxc - b) / diff;
  float hue;
  // hue counts sixths of the circle, starting at red. On a tie red is preferred, then green. Pure
  // blue has gc = rc = 1 and gets 4.
  if (r >= std::max(g, b)) hue = bc - gc;
  else if (g == maxc) hue = static_cast<float>((static_cast<double>(rc) + 2.0) - bc);
  else hue = static_cast<float>((static_cast<double>(gc) + 4.0) - rc);
  // Adding 1 before taking the fraction wraps negative hues around. For (255, 0, 128), hue is
  // about -0.502, h2 about 0.916 and the byte 233.
  const float h2 = static_cast<float>(std::fmod(static_cast<double>(hue) / 6.0 + 1.0, 1.0));
  const auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); };
  *s_out = byte(static_cast<double>(diff / static_cast<float>(maxc)) * 255.0);
  return byte(static_cast<double>(h2) * 255.0);
}

void rgb_to_hsv_rows(const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, s += 3, d += 3) {
    const std::uint8_t maxc = std::max({s[0], s[1], s[2]});
    // Grey pixels must be caught here, as hsv_hue_sat would divide by zero; they get hue and
    // saturation 0.
    if (maxc == std::min({s[0], s[1], s[2]})) {
      d[0] = d[1] = 0;
    } else {
      d[0] = hsv_hue_sat(s[0], s[1], s[2], &d[1]);
    }
    d[2] = maxc;
  }
}

void rgb_to_ycbcr_rows(const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
  quarne::color::rows::rgb_to_ycbcr(s, d, n, quarne::color::rgb_to_ycbcr::row_tables());
}

// The grey plane a conversion to "LA", "I" or "F" starts from: the L byte
// of "LAB", else the rounded grey of the colour samples.
Result<Luma8Buffer> source_grey(const DynamicImage& img, const ModeArg& mode) {
  if (mode_is(mode, Mode::LAB)) return imageops::op_grayscale(img, mode);
  return quarne::color::zud_grayscale_inner(img, true);
}

// Builds the grey plane first, then pairs each grey byte with an alpha byte. Under RGBX the fourth
// byte is not alpha, so the result is opaque.
EntryResult to_la(const DynamicImage& img, const ModeArg& mode) {
  auto grey = source_grey(img, mode);
  if (!grey) return fail(grey.error());
  const auto [w, h] = img.dimensions();
  const bool alpha = img.variant() == DynamicVariant::ImageRgba8 && !mode_is(mode, Mode::RGBX);
  const auto a = img.as_bytes();
  const std::size_t a_pixels = alpha ? a.size() / 4 : 0;
  const std::uint8_t* g = grey->samples().data();
  return map_pixels(grey->samples(), w, h, 1, 2,
                    [&](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
                      // The row function gets only pointers. As the grey plane has one byte per
                      // pixel, the distance from its start is the pixel index, which locates the
                      // matching alpha in the original image.
                      const std::size_t i0 = static_cast<std::size_t>(s - g);
                      for (std::size_t i = 0; i < n; ++i) {
                        d[2 * i] = s[i];
                        d[2 * i + 1] = i0 + i < a_pixels ? a[4 * (i0 + i) + 3] : 255;
                      }
                    });
}

// "I" and "F" from the grey or the 299/587/114 sum of each pixel.
EntryResult to_scalar32(const DynamicImage& img, const ModeArg& mode, bool as_float) {
  const auto [w, h] = img.dimensions();
  if (mode_is(mode, Mode::LAB)) {
    auto grey = source_grey(img, mode);
    if (!grey) return fail(grey.error());
    return map_pixels(grey->samples(), w, h, 1, 4,
                      [as_float](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
                        for (std::size_t i = 0; i < n; ++i)
                          put_le32(d + 4 * i, as_float ? std::bit_cast<std::uint32_t>(
                                                             static_cast<float>(s[i]))
                                                       : s[i]);
                      });
  }
  return map_from<Rgb8Buffer>(img, 4, [as_float](const std::uint8_t* s, std::uint8_t* d,
                                                 std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, s += 3, d += 4) {
      if (as_float) {
        // The weighted sum is at most 255000, which a float holds exactly, so only the division
        // rounds. Pure red gives 76.245 here and 76 in the integer branch.
        const float v = static_cast<float>(299 * s[0] + 587 * s[1] + 114 * s[2]) / 1000.0f;
        put_le32(d, std::bit_cast<std::uint32_t>(v));
      } else {
        // The weights add up to 65536, so white stays 255; adding 32768 before the shift rounds to
        // nearest.
        put_le32(d, (19595u * s[0] + 38470u * s[1] + 7471u * s[2] + 32768u) >> 16);
      }
    }
  });
}

EntryResult to_rgb(const DynamicImage& img, const ModeArg& mode) {
  // Must precede the switch: CMYK shares four-byte storage with RGBA, and the RGBA case would just
  // keep three of its four inks.
  if (mode_is(mode, Mode::CMYK)) return quarne::color::cmyk_to_rgb(img);
  const auto [w, h] = img.dimensions();
  switch (img.variant()) {
    case DynamicVariant::ImageRgb8: return img.clone();
    case DynamicVariant::ImageRgba8:
      return map_pixels(img.as_bytes(), w, h, 4, 3,
                        [](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
                          quarne::color::rows::rgb_of_rgba(s, d, n);
                        });
    case DynamicVariant::ImageLuma8:
      return map_pixels(img.as_bytes(), w, h, 1, 3,
                        [](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
                          quarne::color::rows::grey_triples(s, d, n);
                        });
    default: {
      auto rgb = img.to_rgb8();
      if (!rgb) return fail(rgb.error());
      return DynamicImage(std::move(*rgb));
    }
  }
}

EntryResult to_rgba(const DynamicImage& img, const ModeArg& mode) {
  auto rgba = img.to_rgba8();
  if (!rgba) return fail(rgba.error());
  // Under RGBX the fourth byte carries no opacity, so every pixel is made opaque.
  if (mode_is(mode, Mode::RGBX)) {
    auto bytes = rgba->inner_pixels_mut();
    for (std::size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
  }
  return DynamicImage(std::move(*rgba));
}

// grey_c is both the test for grey storage and the source step in bytes, so an alpha byte is
// stepped over. Grey goes into black ink alone: 200 becomes 0, 0, 0, 55.
EntryResult to_cmyk(const DynamicImage& img) {
  const auto [w, h] = img.dimensions();
  const unsigned grey_c = img.variant() == DynamicVariant::ImageLuma8    ? 1
                          : img.variant() == DynamicVariant::ImageLumaA8 ? 2
                                                                         : 0;
  if (grey_c != 0)
    return map_pixels(img.as_bytes(), w, h, grey_c, 4,
                      [grey_c](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
                        for (std::size_t i = 0; i < n; ++i, s += grey_c, d += 4) {
                          d[0] = d[1] = d[2] = 0;
                          d[3] = static_cast<std::uint8_t>(255 - s[0]);
                        }
                      });
  return map_from<Rgb8Buffer>(img, 4, [](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
    quarne::color::rows::rgb_to_cmyk(s, d, n);
  });
}

EntryResult to_ycbcr(const DynamicImage& img) {
  const auto v = img.variant();
  // Grey needs no matrix: the sample is Y itself, and 128 is the neutral value of both
  // colour-difference channels. Alpha is dropped.
  if (v == DynamicVariant::ImageLuma8 || v == DynamicVariant::ImageLumaA8) {
    return map_from<Luma8Buffer>(img, 3, [](const std::uint8_t* s, std::uint8_t* d,
                                            std::size_t n) {
      for (std::size_t i = 0; i < n; ++i, d += 3) {
        d[0] = s[i];
        d[1] = d[2] = 128;
      }
    });
  }
  return map_from<Rgb8Buffer>(img, 3, rgb_to_ycbcr_rows);
}

bool colour_target(Mode c) {
  return mode_in(c, {Mode::RGB, Mode::RGBA, Mode::CMYK, Mode::YCbCr, Mode::HSV});
}

}  // namespace

namespace color {

EntryResult convert(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto rec = expect_op<op::Convert>(op);
  if (!rec) return fail(rec.error());
  const Mode target = (*rec)->target;
  // Lab bytes are no colour samples: they become RGB first.
  if (mode_is(mode, Mode::LAB) && colour_target(target)) {
    auto rgb = lab::rgb_image_of_lab(image);
    if (!rgb || target == Mode::RGB) return rgb;
    // The pixels are now RGB, so the mode is cleared; keeping it would take this branch again and
    // treat them as Lab.
    return convert(*rgb, op, std::nullopt);
  }
  switch (target) {
    case Mode::L: {
      auto grey = imageops::op_grayscale(image, mode);
      if (!grey) return fail(grey.error());
      return DynamicImage(std::move(*grey));
    }
    case Mode::LA: return to_la(image, mode);
    case Mode::RGB: return to_rgb(image, mode);
    case Mode::RGBA: return to_rgba(image, mode);
    case Mode::CMYK: return to_cmyk(image);
    case Mode::YCbCr: return to_ycbcr(image);
    case Mode::HSV: return map_from<Rgb8Buffer>(image, 3, rgb_to_hsv_rows);
    case Mode::I: return to_scalar32(image, mode, false);
    case Mode::F: return to_scalar32(image, mode, true);
    default: break;
  }
  // Reached for every target without a case above.
  return fail(ZudError::value("deferred conversion mode must be materialized first"));
}

EntryResult convert_lab(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  if (auto r = expect_op<op::ConvertLab>(op); !r) return fail(r.error());
  return lab::convert_rgb_image(image);
}

// Renumbers palette indices: dest_map lists the old index for each new position, while pixels need
// the reverse lookup from old to new.
EntryResult remap_palette(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto rec = expect_op<op::RemapPalette>(op);
  if (!rec) return fail(rec.error());
  std::array<std::uint8_t, 256> inverse{};
  if (const auto& map = (*rec)->dest_map) {
    // Entries past 256 are ignored, since a new index must fit a byte.
    const std::size_t n = std::min<std::size_t>(map->size(), 256);
    // A map of 5, 3 sends old index 5 to 0 and 3 to 1; indices not listed become 0. If an old
    // index occurs twice, its last position wins.
    for (std::size_t i = 0; i < n; ++i) inverse[(*map)[i]] = static_cast<std::uint8_t>(i);
  }
  const auto remap = [&](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d[i] = inverse[s[i]];
  };
  if (mode_is(mode, Mode::P) || image.variant() == DynamicVariant::ImageLuma8)
    return map_from<Luma8Buffer>(image, 1, remap);
  std::optional<Rgb8Buffer> scratch;
  auto rgb = samples_in<Rgb8Buffer>(image, scratch);
  if (!rgb) return fail(rgb.error());
  const auto [w, h] = image.dimensions();
  // Without index storage, each of the three samples is looked up separately, hence 3 * n bytes.
  auto mapped = map_pixels(*rgb, w, h, 3, 3, [&](const std::uint8_t* s, std::uint8_t* d,
                                                 std::size_t n) { remap(s, d, 3 * n); });
  if (!mapped) return mapped;
  return image::preserve_mode(image.variant(), std::move(*mapped));
}

}  // namespace color

namespace imageops {

// Picks the grey rule by mode first and by storage last, because CMYK and RGBa pixels may lie in
// the same four-byte storage as RGBA and would otherwise be weighed as plain colour.
Result<raster::Luma8Buffer> op_grayscale(const DynamicImage& image, const ModeArg& mode) {
  // Adapts steps that return a DynamicImage to the Luma8Buffer result, passing errors through.
  const auto as_luma = [](Result<DynamicImage> r) -> Result<Luma8Buffer> {
    if (!r) return fail(r.error());
    return std::move(*r).into_luma8();
  };
  const auto [w, h] = image.dimensions();
  if (mode_is(mode, Mode::One)) {
    auto g = image.to_luma8();
    if (!g) return g;
    // Any nonzero sample counts as white, so the result holds only 0 and 255.
    for (auto& b : g->inner_pixels_mut()) b = b ? 255 : 0;
    return g;
  }
  if (mode_is(mode, Mode::F)) return as_luma(quarne::color::f_to_l(image));
  if (mode_is(mode, Mode::I)) return as_luma(quarne::color::i_to_l(image));
  if (mode_is(mode, Mode::La)) return fail(ZudError::value("conversion from La to L not supported"));
  if (mode_is(mode, Mode::HSV)) {
    auto rgb = quarne::color::hsv_to_rgb(image);
    if (!rgb) return fail(rgb.error());
    // The samples are RGB by now; passing no mode leads to the general rule and ends the
    // recursion.
    return op_grayscale(*rgb, std::nullopt);
  }
  if (mode_is(mode, Mode::RGBa)) {
    auto un = quarne::resample::unpremultiply_alpha(image);
    if (!un) return fail(un.error());
    // Colour is divided by alpha before weighing, so the grey does not darken with transparency.
    return op_grayscale(*un, std::nullopt);
  }
  if (mode_is(mode, Mode::CMYK)) {
    const std::uint64_t n = std::uint64_t{w} * h;
    if (n > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(n)));
    // The size is checked before the conversion so that a short or long CMYK buffer is reported as
    // an error.
    if (image.variant() == DynamicVariant::ImageRgba8 && image.as_bytes().size() != 4 * n)
      return fail(ZudError::internal("cmyk_to_grayscale source buffer mismatch"));
    auto rgb = quarne::color::cmyk_to_rgb(image);
    if (!rgb) return fail(rgb.error());
    return op_grayscale(*rgb, std::nullopt);
  }
  if (mode_is(mode, Mode::YCbCr) || mode_is(mode, Mode::LAB)) {
    // Y, and the L of Lab, are the first byte of every pixel.
    auto r = map_from<Rgb8Buffer>(image, 1, [](const std::uint8_t* s, std::uint8_t* d,
                                               std::size_t n) {
      quarne::color::rows::first_of_three(s, d, n);
    });
    return as_luma(std::move(r));
  }
  // The general rule; 8-bit RGB and RGBA run row bands on the pool.
  const std::uint32_t bias = 32768;
  // The bias equals the rounding term to_scalar32 adds before its shift by 16.
  if (image.variant() == DynamicVariant::ImageRgb8)
    return as_luma(map_pixels(image.as_bytes(), w, h, 3, 1,
                              [](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
                                quarne::color::rows::grey_rgb(s, d, n, bias);
                              }));
  if (image.variant() == DynamicVariant::ImageRgba8)
    return as_luma(map_pixels(image.as_bytes(), w, h, 4, 1,
                              [](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
                                quarne::color::rows::grey_rgba(s, d, n, bias);
                              }));
  return quarne::color::zud_grayscale_inner(image, true);
}

EntryResult grayscale(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  if (auto r = expect_op<op::Grayscale>(op); !r) return fail(r.error());
  auto g = op_grayscale(image, mode);
  if (!g) return fail(g.error());
  return DynamicImage(std::move(*g));
}

namespace {

// Returns base plus delta × (i - p) / span, rounded down and clamped to a byte. span must not be
// zero.
std::uint8_t ramp(int i, int base, int delta, int p, int span) {
  const int num = (i - p) * delta;
  int q = num / span;
  // C++ division truncates toward zero, so a negative inexact quotient needs one less. With base
  // 100, delta -100, span 255 and i - p = 1, the quotient 0 becomes -1 and the result is 99.
  if ((num % span != 0) && ((num < 0) != (span < 0))) --q;  // toward minus infinity
  return static_cast<std::uint8_t>(std::clamp(base + q, 0, 255));
}

// Fills 256 entries for one channel: b below bp, w from wp on, and one ramp between them, or two
// ramps meeting at m. With 0, 100 and 200 at points 0, 128 and 255, entry 64 is 50, entry 128 is
// 100 and entry 191 is 149.
void fill_channel(std::uint8_t* t, int b, int w, std::optional<int> m, int bp, int mp, int wp) {
  for (int i = 0; i < 256; ++i) {
    std::uint8_t v;
    if (!m) {
      // i is already at least bp when the ramp is tested, so i < wp ensures a positive span. The
      // branches with a middle colour rely on the same order.
      if (i < bp) v = static_cast<std::uint8_t>(b);
      else if (bp != wp && i < wp) v = ramp(i, b, w - b, bp, wp - bp);
      else v = static_cast<std::uint8_t>(w);
    } else if (mp == wp && bp == mp) {
      v = static_cast<std::uint8_t>(i < bp ? b : w);
    } else if (i < bp) {
      v = static_cast<std::uint8_t>(b);
    } else if (i < mp) {
      v = ramp(i, b, *m - b, bp, mp - bp);
    } else if (mp != wp && i < wp) {
      v = ramp(i, *m, w - *m, mp, wp - mp);
    } else {
      v = static_cast<std::uint8_t>(w);
    }
    t[i] = v;
  }
}

}  // namespace

// Three 256-entry tables stand one after another: red at 0, green at 256, blue at 512. Without
// mid, the midpoint has no effect.
std::array<std::uint8_t, 768> colorize_lut(Rgb8 black, Rgb8 white, std::optional<Rgb8> mid,
                                           std::uint8_t blackpoint, std::uint8_t midpoint,
                                           std::uint8_t whitepoint) {
  std::array<std::uint8_t, 768> t{};
  const std::array<std::uint8_t Rgb8::*, 3> ch = {&Rgb8::r, &Rgb8::g, &Rgb8::b};
  for (int c = 0; c < 3; ++c) {
    std::optional<int> m;
    if (mid) m = (*mid).*ch[c];
    fill_channel(t.data() + 256 * c, black.*ch[c], white.*ch[c], m, blackpoint, midpoint,
                 whitepoint);
  }
  return t;
}

EntryResult colorize(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  auto rec = expect_op<op::Colorize>(op);
  if (!rec) return fail(rec.error());
  const auto& c = **rec;
  const auto t = colorize_lut(c.black, c.white, c.mid, c.blackpoint, c.midpoint, c.whitepoint);
  // The table is captured by reference; it outlives its use because map_from completes all rows
  // before returning.
  return map_from<Luma8Buffer>(image, 3, [&t](const std::uint8_t* s, std::uint8_t* d,
                                              std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, d += 3) {
      d[0] = t[s[i]];
      d[1] = t[256 + s[i]];
      d[2] = t[512 + s[i]];
    }
  });
}

}  // namespace imageops

namespace {

// op must hold a Convert record, as the pointer is used directly; the table below attaches this
// function only to the Convert row.
std::optional<Mode> convert_target(const PipelineOp& op) {
  return op.get_if<op::Convert>()->target;
}

}  // namespace

}  // namespace quarne::compute::pool_cpu::ops

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(color,
    core_row(OpKind::Convert, "convert.wgsl", ops::color::convert, sets_mode(ops::convert_target)),
    core_row(OpKind::ConvertLab, "rgb_to_lab.wgsl", ops::color::convert_lab, sets_mode(fixed_mode<Mode::LAB>)),
    core_row(OpKind::RemapPalette, "remap_palette.wgsl", ops::color::remap_palette, sets_mode(fixed_mode<Mode::P>)),
    core_row(OpKind::Grayscale, "grayscale.wgsl", ops::imageops::grayscale, sets_mode(fixed_mode<Mode::L>)),
    core_row(OpKind::Colorize, "colorize.wgsl", ops::imageops::colorize, sets_mode(fixed_mode<Mode::RGB>)))
