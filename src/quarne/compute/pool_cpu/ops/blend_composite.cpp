#include "quarne/compute/pool_cpu/ops/blend_composite.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quarne/compute/pool_cpu/ops/paste.h"
#include "quarne/image/image.h"
#include "quarne/image/materialize.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_cpu::ops::effects {

namespace {

// Clamped, truncated byte of a blended value; NaN fails both comparisons.
inline std::uint8_t clamp_trunc(float r) {
  r = r > 0.0f ? r : 0.0f;
  r = r < 255.0f ? r : 255.0f;
  return static_cast<std::uint8_t>(static_cast<int>(r));
}

// The fma must be a single rounding: the clone for FMA hardware emits the
// instruction, the default one calls the exact library routine.
__attribute__((target_clones("fma", "default"))) void blend_plain(
    const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, float alpha) {
  for (std::size_t i = 0; i < n; ++i) {
    const float fa = a[i];
    out[i] = clamp_trunc(std::fmaf(alpha, static_cast<float>(b[i]) - fa, fa));
  }
}

// Bytes 1 and 2 of each three-byte "LAB" pixel hold signed values; they are
// blended with the top bit flipped (128 is zero) and flipped back for a "LAB" result.
__attribute__((target_clones("fma", "default"))) void blend_lab(
    const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, float alpha,
    bool first_lab, bool second_lab) {
  for (std::size_t i = 0; i < n; ++i) {
    unsigned av = a[i], bv = b[i];
    const bool ab = i % 3 != 0;
    if (ab && first_lab) av ^= 0x80;
    if (ab && second_lab) bv ^= 0x80;
    const float fa = static_cast<float>(av);
    std::uint8_t r = clamp_trunc(std::fmaf(alpha, static_cast<float>(bv) - fa, fa));
    if (ab && first_lab) r ^= 0x80;
    out[i] = r;
  }
}

// (a·m + b·(255 − m) + 127) / 255 over n pixels of c bytes; m_step bytes
// between weights.
void composite_pixels(const std::uint8_t* a, std::uint8_t* b, const std::uint8_t* m,
                      unsigned m_step, std::size_t n, unsigned c) {
  for (std::size_t x = 0; x < n; ++x, a += c, b += c, m += m_step)
    for (unsigned k = 0; k < c; ++k) b[k] = blend_byte(a[k], b[k], *m);
}

template <class Buffer>
DynamicImage to_dynamic(Buffer b) {
  return DynamicImage(std::move(b));
}

}  // namespace

void blend_bytes(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                 float alpha) {
  blend_plain(a, b, out, n, alpha);
}

EntryResult blend_module(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto rec = expect_op<op::BlendModule>(op);
  if (!rec) return fail(rec.error());
  const bool first_lab = mode_is(mode, "LAB");
  if (!(*rec)->image) return fail(ZudError::value("images do not match"));
  const Image& second_image = *(*rec)->image;
  auto second_mode = second_image.mode();
  if (!second_mode) return fail(second_mode.error());
  const bool second_lab = *second_mode == "LAB";
  auto second = second_image.materialized_shared();
  if (!second) return fail(second.error());
  const DynamicImage& b = **second;

  const unsigned c = byte_channels(image.variant());
  if (c == 0) return fail(ZudError::value("image has wrong mode"));
  const auto a_bytes = image.as_bytes();
  const auto b_bytes = b.as_bytes();
  const auto [w, h] = image.dimensions();
  if (b_bytes.size() != a_bytes.size() || b.width() != w || b.height() != h)
    return fail(ZudError::value("images do not match"));

  const float alpha = static_cast<float>((*rec)->alpha);
  const std::size_t n = std::size_t{w} * h * c;
  auto out = zeroed_bytes(n);
  if (!out) return fail(out.error());
  if (n != 0) {
    if (first_lab || second_lab) {
      blend_lab(a_bytes.data(), b_bytes.data(), out->data(), n, alpha, first_lab, second_lab);
    } else {
      const std::size_t row = std::size_t{w} * c;
      std::uint8_t* o = out->data();
      for_rows(w, h, [&](std::uint32_t y0, std::uint32_t y1) {
        const std::size_t off = y0 * row;
        blend_plain(a_bytes.data() + off, b_bytes.data() + off, o + off, (y1 - y0) * row, alpha);
      });
    }
  }
  return wrap_bytes(w, h, std::move(*out), c, true);
}

Result<raster::Luma8Buffer> composite_mask(const DynamicImage& mask, bool from_alpha) {
  if (!from_alpha) return mask.to_luma8();
  auto rgba = mask.to_rgba8();
  if (!rgba) return fail(rgba.error());
  const auto [w, h] = mask.dimensions();
  auto plane = zeroed_bytes(std::size_t{w} * h);
  if (!plane) return fail(plane.error());
  const auto px = rgba->samples();
  for (std::size_t i = 0; i < plane->size(); ++i) (*plane)[i] = px[4 * i + 3];
  auto buf = raster::Luma8Buffer::from_raw(w, h, std::move(*plane));
  if (!buf) return fail(ZudError::value("images do not match"));
  return std::move(*buf);
}

std::optional<DynamicImage> composite_native_byte_fast_path(const DynamicImage& first,
                                                            DynamicImage& second,
                                                            const DynamicImage& mask,
                                                            bool from_alpha) {
  const unsigned c = byte_channels(first.variant());
  if (c == 0 || second.variant() != first.variant()) return std::nullopt;
  unsigned m_step = 0;
  const auto mv = mask.variant();
  if (mv == DynamicVariant::ImageLuma8 && !from_alpha) m_step = 1;
  else if (mv == DynamicVariant::ImageLumaA8 && from_alpha) m_step = 2;
  else if (mv == DynamicVariant::ImageRgba8 && from_alpha) m_step = 4;
  else return std::nullopt;
  const auto exact = [](const DynamicImage& i, unsigned ch) {
    std::uint64_t n = 0;
    return !__builtin_mul_overflow(std::uint64_t{i.width()} * i.height(), ch, &n) &&
           i.as_bytes().size() == n;
  };
  if (!exact(first, c) || !exact(second, c) || !exact(mask, m_step)) return std::nullopt;

  const std::uint32_t ow = std::min({first.width(), second.width(), mask.width()});
  const std::uint32_t oh = std::min({first.height(), second.height(), mask.height()});
  const std::uint32_t wb = second.width();
  const std::uint8_t* a = first.as_bytes().data();
  const std::uint8_t* m = mask.as_bytes().data();
  const std::size_t arow = std::size_t{first.width()} * c;
  const std::size_t mrow = std::size_t{mask.width()} * m_step;
  // The second image is this entry's own copy: it is blended where it lies.
  auto bytes = second.as_bytes_mut();
  if (!bytes) return std::nullopt;
  if (ow != 0 && oh != 0)
    apply_effect_rows(bytes->first(std::size_t{wb} * oh * c), wb, oh, c,
                      [&](std::uint32_t y, std::span<std::uint8_t> row) {
                        composite_pixels(a + y * arow, row.data(), m + y * mrow + (m_step - 1),
                                         m_step, ow, c);
                      });
  return std::move(second);
}

EntryResult composite_module(const DynamicImage& image, const PipelineOp& op,
                             const ModeArg& mode) {
  auto rec = expect_op<op::CompositeModule>(op);
  if (!rec) return fail(rec.error());
  if (!(*rec)->image || !(*rec)->mask) return fail(ZudError::value("images do not match"));
  const bool from_alpha = (*rec)->mask_alpha;
  auto mask = materialize_for_ops(*(*rec)->mask);
  if (!mask) return fail(mask.error());

  if (mode_is(mode, "P")) {
    auto m = composite_mask(*mask, from_alpha);
    if (!m) return fail(m.error());
    auto a = image.to_luma8();
    if (!a) return fail(a.error());
    auto shared_b = materialized_shared_for_ops(*(*rec)->image);
    if (!shared_b) return fail(shared_b.error());
    auto b = (*shared_b)->to_luma8();
    if (!b) return fail(b.error());
    const std::uint32_t ow = std::min({a->width(), b->width(), m->width()});
    const std::uint32_t oh = std::min({a->height(), b->height(), m->height()});
    auto out = b->inner_pixels_mut();
    for (std::uint32_t y = 0; y < oh; ++y)
      composite_pixels(a->samples().data() + std::size_t{y} * a->width(),
                       out.data() + std::size_t{y} * b->width(),
                       m->samples().data() + std::size_t{y} * m->width(), 1, ow, 1);
    return DynamicImage(std::move(*b));
  }

  auto second = materialize_for_ops(*(*rec)->image);
  if (!second) return fail(second.error());
  // The fast path takes the second image over only when it applies.
  if (auto fast = composite_native_byte_fast_path(image, *second, *mask, from_alpha))
    return std::move(*fast);

  auto m = composite_mask(*mask, from_alpha);
  if (!m) return fail(m.error());
  Result<DynamicImage> a = fail(ZudError::value("images do not match"));
  Result<DynamicImage> b = fail(ZudError::value("images do not match"));
  unsigned c = 3;
  const auto convert = [&](auto to) {
    a = to(image);
    if (a) b = to(*second);
  };
  switch (image.variant()) {
    case DynamicVariant::ImageLumaA8:
      c = 2;
      convert([](const DynamicImage& i) -> Result<DynamicImage> {
        auto r = i.to_luma_alpha8();
        if (!r) return fail(r.error());
        return to_dynamic(std::move(*r));
      });
      break;
    case DynamicVariant::ImageRgba8:
      c = 4;
      convert([](const DynamicImage& i) -> Result<DynamicImage> {
        auto r = i.to_rgba8();
        if (!r) return fail(r.error());
        return to_dynamic(std::move(*r));
      });
      break;
    default:
      convert([](const DynamicImage& i) -> Result<DynamicImage> {
        auto r = i.to_rgb8();
        if (!r) return fail(r.error());
        return to_dynamic(std::move(*r));
      });
  }
  if (!a) return fail(a.error());
  if (!b) return fail(b.error());
  const std::uint32_t ow = std::min({a->width(), b->width(), m->width()});
  const std::uint32_t oh = std::min({a->height(), b->height(), m->height()});
  std::uint8_t* out = b->as_bytes_mut()->data();
  const std::uint8_t* ap = a->as_bytes().data();
  for (std::uint32_t y = 0; y < oh; ++y)
    composite_pixels(ap + std::size_t{y} * a->width() * c,
                     out + std::size_t{y} * b->width() * c,
                     m->samples().data() + std::size_t{y} * m->width(), 1, ow, c);
  if (c != 3) return std::move(*b);
  return image::preserve_mode(image.variant(), std::move(*b));
}

}  // namespace quarne::compute::pool_cpu::ops::effects
