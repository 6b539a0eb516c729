/*
 * Mixes two images, either with one constant weight or with a weight per pixel taken from a mask.
 * The constant blend needs equal sizes and runs bytewise through a loop chosen for the processor,
 * with a separate loop for LAB. The masked composite lays the first image over the second and
 * keeps the second's size; outside the area common to all three images the second shows unchanged.
 * It tries palette indices, 16-bit grey, a direct byte path and a converting general path, in that
 * order. The byte path signals failure by an empty optional, which sends control on to the general
 * path.
 */
#include "quarne/compute/pool_cpu/ops/blend_composite.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include <immintrin.h>

#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/ops/paste_kernels.h"
#include "quarne/image/image.h"
#include "quarne/image/materialize.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_cpu::ops::effects {

namespace {

// Clamped, truncated byte of a blended value; NaN fails both comparisons.
inline std::uint8_t clamp_trunc(float r) {
  // Clamping comes before the cast because alpha may lie outside 0..1: a = 100, b = 200 and alpha
  // = 2 give 300, stored as 255.
  r = r > 0.0f ? r : 0.0f;
  r = r < 255.0f ? r : 255.0f;
  return static_cast<std::uint8_t>(static_cast<int>(r));
}

// The fma must round once. The FMA build of each loop emits the instruction;
// the default build calls the exact library routine.
void blend_plain_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                        std::size_t n, float alpha) {
  // The result is truncated, not rounded: a = 10, b = 21 and alpha = 0.5 give 15.5, stored as 15.
  for (std::size_t i = 0; i < n; ++i) {
    const float fa = a[i];
    out[i] = clamp_trunc(std::fmaf(alpha, static_cast<float>(b[i]) - fa, fa));
  }
}

// Four bytes as floats: clamp of fma(alpha, b − a, a). max(r, 0) takes 0 for
// NaN (the second operand wins when unordered), then min(r, 255) and
// truncation: each lane equals clamp_trunc of the scalar fma.
__attribute__((target("fma"))) inline __m128i blend_lanes(__m128 alpha, __m128i a8, __m128i b8) {
  // Only the low four bytes of the vector are widened, so the caller shifts the next four down
  // between calls.
  const __m128 fa = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(a8));
  const __m128 fb = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(b8));
  // The difference of two byte values is exact in a float, which leaves the fma as the single
  // rounding, as in the scalar loop.
  const __m128 r = _mm_fmadd_ps(alpha, _mm_sub_ps(fb, fa), fa);
  return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(r, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
}

// Sixteen bytes per step as four vectors of four floats.
__attribute__((target("fma"))) void blend_plain_fma(const std::uint8_t* a, const std::uint8_t* b,
                                                    std::uint8_t* out, std::size_t n,
                                                    float alpha) {
  const __m128 va = _mm_set1_ps(alpha);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // Both inputs are loaded before the store at the end of the step, so out may be the same
    // buffer as a or b.
    __m128i va8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    __m128i vb8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    __m128i q[4];
    for (int k = 0; k < 4; ++k) {
      q[k] = blend_lanes(va, va8, vb8);
      va8 = _mm_srli_si128(va8, 4);
      vb8 = _mm_srli_si128(vb8, 4);
    }
    // The lanes already lie in 0..255, so neither pack saturates. Packing in the order q[0] to
    // q[3] puts the bytes back in their input order.
    const __m128i w01 = _mm_packus_epi32(q[0], q[1]), w23 = _mm_packus_epi32(q[2], q[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(w01, w23));
  }
  // The last 0 to 15 bytes go one at a time through the same fused operation and clamp, so a
  // byte's result does not depend on where it falls in the span.
  for (; i < n; ++i) {
    const float fa = a[i];
    const float r = _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(alpha),
                                               _mm_set_ss(static_cast<float>(b[i]) - fa),
                                               _mm_set_ss(fa)));
    out[i] = clamp_trunc(r);
  }
}

using BlendSpan = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t,
                           float);

// By what the processor offers, as the C runtime found it at load.
BlendSpan blend_plain_for_cpu() { return __builtin_cpu_supports("fma") ? blend_plain_fma : blend_plain_scalar; }

// The loop is chosen on each call. Both choices round once and clamp alike, so they give the same
// bytes.
void blend_plain(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                 float alpha) {
  blend_plain_for_cpu()(a, b, out, n, alpha);
}

// Bytes 1 and 2 of each three-byte "LAB" pixel hold signed values; they are
// blended with the top bit flipped (128 is zero) and flipped back for a "LAB" result.
__attribute__((target_clones("fma", "default"))) void blend_lab(
    const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, float alpha,
    bool first_lab, bool second_lab) {
  // Bands are told apart by i % 3, so the buffers must start on a pixel boundary.
  for (std::size_t i = 0; i < n; ++i) {
    unsigned av = a[i], bv = b[i];
    const bool ab = i % 3 != 0;
    // A stored 246 means -10 and becomes 118, while 10 becomes 138. Halfway is 128, which flips
    // back to 0. Blending the raw bytes 246 and 10 would give 128, which reads as -128.
    if (ab && first_lab) av ^= 0x80;
    if (ab && second_lab) bv ^= 0x80;
    const float fa = static_cast<float>(av);
    std::uint8_t r = clamp_trunc(std::fmaf(alpha, static_cast<float>(bv) - fa, fa));
    // The flip back follows the first image alone, since the result takes its mode. With LAB only
    // as second operand the bytes stay unsigned.
    if (ab && first_lab) r ^= 0x80;
    out[i] = r;
  }
}

}  // namespace

void blend_bytes(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                 float alpha) {
  blend_plain(a, b, out, n, alpha);
}

void blend_bytes_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                        std::size_t n, float alpha) {
  blend_plain_scalar(a, b, out, n, alpha);
}

EntryResult blend_module(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto rec = expect_op<op::BlendModule>(op);
  if (!rec) return fail(rec.error());
  const bool first_lab = mode_is(mode, Mode::LAB);
  // A missing second image gives the same error as a mismatch in size.
  if (!(*rec)->image) return fail(ZudError::value("images do not match"));
  const Image& second_image = *(*rec)->image;
  auto second_mode = second_image.mode();
  if (!second_mode) return fail(second_mode.error());
  // LAB is known from the image's mode and has to be asked of the Image, before the work continues
  // on plain pixels.
  const bool second_lab = *second_mode == Mode::LAB;
  auto second = second_image.materialized_shared();
  if (!second) return fail(second.error());
  const DynamicImage& b = **second;

  const unsigned c = byte_channels(image.variant());
  if (c == 0) return fail(ZudError::value("image has wrong mode"));
  const auto a_bytes = image.as_bytes();
  const auto b_bytes = b.as_bytes();
  const auto [w, h] = image.dimensions();
  // One running index addresses both inputs, so width, height and byte length must all agree.
  if (b_bytes.size() != a_bytes.size() || b.width() != w || b.height() != h)
    return fail(ZudError::value("images do not match"));

  // The weight is narrowed once here, and all loops then work in single precision.
  const float alpha = static_cast<float>((*rec)->alpha);
  const std::size_t n = std::size_t{w} * h * c;
  // Every byte is written below.
  auto out = raster::uninit_bytes(n);
  if (!out) return fail(out.error());
  if (n != 0) {
    if (first_lab || second_lab) {
      // One pass over the whole buffer, starting at the first pixel, as the band test in blend_lab
      // requires.
      blend_lab(a_bytes.data(), b_bytes.data(), out->data(), n, alpha, first_lab, second_lab);
    } else {
      const std::size_t row = std::size_t{w} * c;
      std::uint8_t* o = out->data();
      // A byte's result depends on nothing but the two bytes at its position, so the rows can be
      // split in any way. The ranges write separate parts of the output.
      for_rows(w, h, [&](std::uint32_t y0, std::uint32_t y1) {
        const std::size_t off = y0 * row;
        blend_plain(a_bytes.data() + off, b_bytes.data() + off, o + off, (y1 - y0) * row, alpha);
      });
    }
  }
  return wrap_bytes(w, h, std::move(*out), c, true);
}

// Gives one weight byte per pixel, tightly packed at the mask's own width. Callers step through it
// by that width, not by the image's.
Result<raster::Luma8Buffer> composite_mask(const DynamicImage& mask, bool from_alpha) {
  if (!from_alpha) return mask.to_luma8();
  auto rgba = mask.to_rgba8();
  if (!rgba) return fail(rgba.error());
  const auto [w, h] = mask.dimensions();
  auto plane = zeroed_bytes(std::size_t{w} * h);
  if (!plane) return fail(plane.error());
  const auto px = rgba->samples();
  // The fourth byte of each RGBA pixel is its alpha.
  for (std::size_t i = 0; i < plane->size(); ++i) (*plane)[i] = px[4 * i + 3];
  auto buf = raster::Luma8Buffer::from_raw(w, h, std::move(*plane));
  if (!buf) return fail(ZudError::value("images do not match"));
  return std::move(*buf);
}

// An empty result covers both layouts this path does not handle and failures on the way, such as
// an allocation. It is not an error: the caller then takes the general path.
std::optional<DynamicImage> composite_native_byte_fast_path(const DynamicImage& first,
                                                            const DynamicImage& second,
                                                            const DynamicImage& mask,
                                                            bool from_alpha) {
  const unsigned c = byte_channels(first.variant());
  if (c == 0 || second.variant() != first.variant()) return std::nullopt;
  unsigned m_step = 0;
  const auto mv = mask.variant();
  // m_step is the size of a mask pixel in bytes. Grey masks serve only as grey, and masks with
  // alpha only when the alpha is asked for; other pairings are left to the general path.
  if (mv == DynamicVariant::ImageLuma8 && !from_alpha) m_step = 1;
  else if (mv == DynamicVariant::ImageLumaA8 && from_alpha) m_step = 2;
  else if (mv == DynamicVariant::ImageRgba8 && from_alpha) m_step = 4;
  else return std::nullopt;
  // The rows below are reached by raw pointer arithmetic, which holds only if each buffer has
  // exactly width × height × channels bytes.
  const auto exact = [](const DynamicImage& i, unsigned ch) {
    std::uint64_t n = 0;
    return !__builtin_mul_overflow(std::uint64_t{i.width()} * i.height(), ch, &n) &&
           i.as_bytes().size() == n;
  };
  if (!exact(first, c) || !exact(second, c) || !exact(mask, m_step)) return std::nullopt;

  // With a first image of 100×80, a second of 120×90 and a mask of 110×70 the common area is
  // 100×70. The output is 120×90 and shows the second image in columns 100 to 119 and rows 70 to
  // 89.
  const std::uint32_t ow = std::min({first.width(), second.width(), mask.width()});
  const std::uint32_t oh = std::min({first.height(), second.height(), mask.height()});
  const auto [wb, hb] = second.dimensions();
  const std::uint8_t* a = first.as_bytes().data();
  const std::uint8_t* b = second.as_bytes().data();
  const std::uint8_t* m = mask.as_bytes().data();
  const std::size_t arow = std::size_t{first.width()} * c, brow = std::size_t{wb} * c;
  const std::size_t mrow = std::size_t{mask.width()} * m_step;
  // The buffer may start uninitialized because every row is written in full: copied whole below
  // the common area, otherwise blended up to ow and copied from there on.
  auto out = raster::uninit_bytes(brow * hb);
  if (!out) return std::nullopt;
  if (!out->empty())
    apply_effect_rows(*out, wb, hb, c, [&](std::uint32_t y, std::span<std::uint8_t> row) {
      const std::uint8_t* src = b + y * brow;
      if (y >= oh) {
        std::memcpy(row.data(), src, brow);
        return;
      }
      const std::uint8_t* weights = m + y * mrow;
      // Local to the row callback, so calls for different rows share no scratch memory.
      std::vector<std::uint8_t> gathered;
      if (m_step != 1) {
        // The weight is the last byte of each mask pixel.
        gathered.resize(ow);
        for (std::uint32_t x = 0; x < ow; ++x) gathered[x] = weights[x * m_step + m_step - 1];
        weights = gathered.data();
      }
      blend_masked_pixels(c, a + y * arow, src, weights, row.data(), ow);
      // ow never exceeds the second image's width, so the length cannot go below zero; it is 0
      // when they are equal.
      std::memcpy(row.data() + std::size_t{ow} * c, src + std::size_t{ow} * c, brow - std::size_t{ow} * c);
    });
  auto wrapped = wrap_bytes(wb, hb, std::move(*out), c, true);
  if (!wrapped) return std::nullopt;
  return std::move(*wrapped);
}

namespace {

// The general path: both images in the first image's layout (RGB for
// anything but grey-alpha and RGBA), weighed by the mask's grey or alpha.
EntryResult composite_general(const DynamicImage& image, const DynamicImage& second,
                              const DynamicImage& mask, bool from_alpha) {
  auto m = composite_mask(mask, from_alpha);
  if (!m) return fail(m.error());
  // The switch looks at the first image's variant for either argument, so both come out with the
  // same number of bands.
  const auto convert = [&](const DynamicImage& i) -> Result<DynamicImage> {
    const auto wrap = [](auto r) -> Result<DynamicImage> {
      if (!r) return fail(r.error());
      return DynamicImage(std::move(*r));
    };
    switch (image.variant()) {
      case DynamicVariant::ImageLumaA8: return wrap(i.to_luma_alpha8());
      case DynamicVariant::ImageRgba8: return wrap(i.to_rgba8());
      default: return wrap(i.to_rgb8());
    }
  };
  auto a = convert(image);
  if (!a) return fail(a.error());
  auto b = convert(second);
  if (!b) return fail(b.error());
  const unsigned c = byte_channels(b->variant());
  const std::uint32_t ow = std::min({a->width(), b->width(), m->width()});
  const std::uint32_t oh = std::min({a->height(), b->height(), m->height()});
  // The second image's converted buffer serves as backdrop and output at once. Whatever lies
  // outside the common area is already in place and needs no copy.
  std::uint8_t* out = b->as_bytes_mut()->data();
  const std::uint8_t* ap = a->as_bytes().data();
  for (std::uint32_t y = 0; y < oh; ++y) {
    std::uint8_t* row = out + std::size_t{y} * b->width() * c;
    blend_masked_pixels(c, ap + std::size_t{y} * a->width() * c, row,
                        m->samples().data() + std::size_t{y} * m->width(), row, ow);
  }
  // Two- and four-band results already have the first image's layout. RGB may stand in for another
  // one, so it goes through preserve_mode.
  if (c != 3) return std::move(*b);
  return image::preserve_mode(image.variant(), std::move(*b));
}

// 16-bit grey: the samples are weighed as a masked paste weighs them, at
// their full width, and the result keeps the 16-bit layout.
EntryResult composite_luma16(const DynamicImage& image, const DynamicImage& second,
                             const DynamicImage& mask, bool from_alpha) {
  auto m = composite_mask(mask, from_alpha);
  if (!m) return fail(m.error());
  auto a = image.to_luma16();
  if (!a) return fail(a.error());
  auto b = second.to_luma16();
  if (!b) return fail(b.error());
  const std::uint32_t ow = std::min({a->width(), b->width(), m->width()});
  const std::uint32_t oh = std::min({a->height(), b->height(), m->height()});
  const auto as = a->samples();
  const auto ms = m->samples();
  auto bs = b->inner_pixels_mut();
  for (std::uint32_t y = 0; y < oh; ++y) {
    for (std::uint32_t x = 0; x < ow; ++x) {
      const std::uint64_t w = ms[std::size_t{y} * m->width() + x];
      // A shortcut without effect on the result: at weight 0 the formula gives (d × 255 + 127) /
      // 255, which is d again.
      if (w == 0) continue;
      std::uint16_t& d = bs[std::size_t{y} * b->width() + x];
      const std::uint64_t s = as[std::size_t{y} * a->width() + x];
      // Adding 127 rounds to nearest: s = 1000, d = 200 and w = 64 give 102327 / 255 = 401. A
      // weighted mean never exceeds the larger sample, so the cast loses nothing.
      d = static_cast<std::uint16_t>((s * w + std::uint64_t{d} * (255 - w) + 127) / 255);
    }
  }
  return DynamicImage(std::move(*b));
}

}  // namespace

EntryResult composite_module(const DynamicImage& image, const PipelineOp& op,
                             const ModeArg& mode) {
  auto rec = expect_op<op::CompositeModule>(op);
  if (!rec) return fail(rec.error());
  if (!(*rec)->image || !(*rec)->mask) return fail(ZudError::value("images do not match"));
  const bool from_alpha = (*rec)->mask_alpha;
  auto mask = materialized_shared_expanded(*(*rec)->mask);
  if (!mask) return fail(mask.error());

  // Handled before the other layouts, with its own fetch of the second image, because it needs the
  // index bytes. The result again has the second image's size and is blended in place in its
  // buffer.
  if (mode_is(mode, Mode::P)) {
    // Palette indices are blended as numbers; the palette is not consulted.
    auto m = composite_mask(**mask, from_alpha);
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
    for (std::uint32_t y = 0; y < oh; ++y) {
      std::uint8_t* row = out.data() + std::size_t{y} * b->width();
      blend_masked_pixels(1, a->samples().data() + std::size_t{y} * a->width(), row,
                          m->samples().data() + std::size_t{y} * m->width(), row, ow);
    }
    return DynamicImage(std::move(*b));
  }

  auto second = materialized_shared_expanded(*(*rec)->image);
  if (!second) return fail(second.error());
  // This test has to come before the general path, whose default case would reduce 16-bit grey to
  // 8-bit RGB.
  if (image.variant() == DynamicVariant::ImageLuma16)
    return composite_luma16(image, **second, **mask, from_alpha);
  if (auto fast = composite_native_byte_fast_path(image, **second, **mask, from_alpha))
    return std::move(*fast);
  return composite_general(image, **second, **mask, from_alpha);
}

namespace {

// The operand's mode; a failure to tell it leaves nothing known.
std::optional<Mode> operand_mode(const PipelineOp& op, const std::optional<Mode>&) {
  // This policy is registered for CompositeModule alone, so the pointer is used without a null
  // test.
  const auto* c = op.get_if<op::CompositeModule>();
  if (!c->image) return std::nullopt;
  const auto m = c->image->mode();
  if (!m) return std::nullopt;
  return *m;
}

}  // namespace

}  // namespace quarne::compute::pool_cpu::ops::effects

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(blend_composite,
    core_row(OpKind::BlendModule, "blend_module.wgsl", ops::effects::blend_module),
    core_row(OpKind::CompositeModule, "composite_module.wgsl", ops::effects::composite_module, steps_mode(ops::effects::operand_mode)))
