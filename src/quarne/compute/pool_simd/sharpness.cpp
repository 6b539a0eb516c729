#include "quarne/compute/pool_simd/sharpness.h"

#include <cmath>
#include <cstring>
#include <immintrin.h>

#include "quarne/compute/pool_cpu/ops/enhance.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_simd/crop.h"
#include "quarne/compute/pool_simd/enhance.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raster/traits/primitive.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

using pool_cpu::ops::expect_op;
using pool_cpu::ops::enhance::fused_blend;
using raster::DynamicImage;

namespace {

constexpr std::size_t L = 16;

// The smoothed values of 16 consecutive bytes at `at` of row `mid`, whose
// horizontal neighbours lie `ch` bytes away.
[[gnu::always_inline]] inline __m128i smooth16(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* dn,
                 std::size_t at, std::size_t ch) {
  const __m128i z = _mm_setzero_si128();
  __m128i lo = _mm_set1_epi16(6), hi = lo;
  const auto add = [&](const std::uint8_t* p, int times) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i a = _mm_unpacklo_epi8(v, z), b = _mm_unpackhi_epi8(v, z);
    if (times == 5) {
      a = _mm_add_epi16(_mm_slli_epi16(a, 2), a);
      b = _mm_add_epi16(_mm_slli_epi16(b, 2), b);
    }
    lo = _mm_add_epi16(lo, a);
    hi = _mm_add_epi16(hi, b);
  };
  for (const std::uint8_t* r : {up, dn}) {
    add(r + at - ch, 1);
    add(r + at, 1);
    add(r + at + ch, 1);
  }
  add(mid + at - ch, 1);
  add(mid + at, 5);
  add(mid + at + ch, 1);
  // (v · 20,165) >> 18 as the high half of the 16-bit product, shifted by 2.
  const __m128i k = _mm_set1_epi16(static_cast<short>(20'165));
  lo = _mm_srli_epi16(_mm_mulhi_epu16(lo, k), 2);
  hi = _mm_srli_epi16(_mm_mulhi_epu16(hi, k), 2);
  return _mm_packus_epi16(lo, hi);
}

std::uint8_t smooth1(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* dn,
                     std::size_t i, std::size_t ch) {
  const unsigned sum = up[i - ch] + up[i] + up[i + ch] + mid[i - ch] + 5u * mid[i] + mid[i + ch] +
                       dn[i - ch] + dn[i] + dn[i + ch];
  return static_cast<std::uint8_t>(sharpness_div13(sum + 6));
}

struct Geometry {
  std::uint32_t w, h;
  unsigned ch, colour;
};

// c(fma(f, o - s, s)) for the low four byte pairs: one fused multiply-add
// per lane, 0 for NaN or at most 0, 255 from 255 up, else truncated.
[[gnu::target("fma"), gnu::always_inline]] inline __m128i blend4(__m128i bo, __m128i bs, __m128 vf) {
  const __m128 a = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bo));
  const __m128 b = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bs));
  // max(r, 0) gives 0 for NaN: the second operand wins on an unordered pair.
  const __m128 r = _mm_min_ps(_mm_max_ps(_mm_fmadd_ps(vf, _mm_sub_ps(a, b), b), _mm_setzero_ps()),
                              _mm_set1_ps(255.0f));
  return _mm_cvttps_epi32(r);
}

// blend4 over 16 byte pairs.
[[gnu::target("fma"), gnu::always_inline]] inline __m128i blend16(__m128i vo, __m128i vs, __m128 vf) {
  const __m128i q0 = blend4(vo, vs, vf), q1 = blend4(_mm_srli_si128(vo, 4), _mm_srli_si128(vs, 4), vf);
  const __m128i q2 = blend4(_mm_srli_si128(vo, 8), _mm_srli_si128(vs, 8), vf);
  const __m128i q3 = blend4(_mm_srli_si128(vo, 12), _mm_srli_si128(vs, 12), vf);
  return _mm_packus_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q3));
}

// One interior sample the scalar way.
void sharpen_one(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* dn,
                 std::uint8_t* o, std::size_t i, std::size_t ch, float f) {
  o[i] = fused_blend(f, mid[i], smooth1(up, mid, dn, i, ch));
}

// 16 interior bytes at `at`; the bytes set in `keep` stay as they were.
[[gnu::target("fma"), gnu::always_inline]] inline void sharpen_block(
    const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* dn, std::uint8_t* o,
    std::size_t at, std::size_t ch, __m128 vf, __m128i keep) {
  const __m128i vo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + at));
  const __m128i r = blend16(vo, smooth16(up, mid, dn, at, ch), vf);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + at), _mm_blendv_epi8(r, vo, keep));
}

// Interior row y of src sharpened into out (which holds a copy of src), 16
// bytes a step; the last block overlaps the one before.
[[gnu::target("fma")]] void sharpen_row_fused(const std::uint8_t* src, std::uint8_t* out,
                                              const Geometry& g, std::uint32_t y, float f) {
  const std::size_t stride = std::size_t{g.w} * g.ch;
  const std::uint8_t* mid = src + y * stride;
  const std::uint8_t* up = mid - stride;
  const std::uint8_t* dn = mid + stride;
  std::uint8_t* o = out + y * stride;
  const std::size_t first = g.ch, end = stride - g.ch;  // interior bytes
  if (end - first < L) {
    for (std::size_t i = first; i < end; ++i)
      if (i % g.ch < g.colour) sharpen_one(up, mid, dn, o, i, g.ch, f);
    return;
  }
  // Unsharpened channels (alpha) sit at fixed places of a block that starts
  // on a pixel: 16 is a whole number of two- and four-byte pixels, and every
  // block here starts on one.
  alignas(16) std::uint8_t keep_bytes[L];
  for (std::size_t j = 0; j < L; ++j) keep_bytes[j] = j % g.ch < g.colour ? 0 : 0xFF;
  const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(keep_bytes));
  const __m128 vf = _mm_set1_ps(f);
  std::size_t at = first;
  for (; at + L <= end; at += L) sharpen_block(up, mid, dn, o, at, g.ch, vf, keep);
  if (at < end) sharpen_block(up, mid, dn, o, end - L, g.ch, vf, keep);
}

// The same without fused vector arithmetic, one sample at a time.
void sharpen_row_scalar(const std::uint8_t* src, std::uint8_t* out, const Geometry& g,
                        std::uint32_t y, float f) {
  const std::size_t stride = std::size_t{g.w} * g.ch;
  const std::uint8_t* mid = src + y * stride;
  for (std::size_t i = g.ch; i < stride - g.ch; ++i)
    if (i % g.ch < g.colour) sharpen_one(mid - stride, mid, mid + stride, out + y * stride, i, g.ch, f);
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

Result<DynamicImage> simd_sharpness(const DynamicImage& image, const PipelineOp& op,
                                    const ModeText& mode) {
  auto r = expect_op<op::Sharpness>(op);
  if (!r) return fail(r.error());
  const double factor = (*r)->factor;
  const auto layout = native_sharpness_layout(image.variant(), mode);
  const std::uint32_t w = image.width(), h = image.height();
  std::uint64_t len;
  if (!layout || !std::isfinite(factor) || w < 3 || h < 3 ||
      __builtin_mul_overflow(std::uint64_t{w} * h, std::uint64_t{layout->channels}, &len) ||
      len == 0 || image_byte_length(image) != len)
    return fail(refusal("Sharpness"));
  // A factor of 1 leaves every sample: the duplicate's plain copy.
  if (factor == 1.0) return simd_duplicate(image, op::Duplicate{}, mode);
  const auto bytes = image.as_bytes();
  auto out = raster::uninit_bytes(bytes.size());
  if (!out) return fail(out.error());
  const Geometry g{w, h, layout->channels, layout->changed};
  std::memcpy(out->data(), bytes.data(), bytes.size());
  const float f = raster::traits::f64_to_f32(factor);
  const bool fused = __builtin_cpu_supports("fma");
  for (std::uint32_t y = 1; y + 1 < h; ++y) {
    if (fused) sharpen_row_fused(bytes.data(), out->data(), g, y, f);
    else sharpen_row_scalar(bytes.data(), out->data(), g, y, f);
  }
  if (std::isinf(f)) {
    // Border samples blend with themselves: fma(±inf, 0, o) is NaN, which
    // gives 0, on all four sides as on the CPU.
    const std::size_t stride = std::size_t{w} * g.ch;
    for (std::uint32_t y = 0; y < h; ++y) {
      std::uint8_t* row = out->data() + y * stride;
      const bool edge_row = y == 0 || y + 1 == h;
      for (std::uint32_t x = 0; x < w; ++x) {
        if (!edge_row && x != 0 && x + 1 != w) continue;
        for (unsigned k = 0; k < g.colour; ++k) row[std::size_t{x} * g.ch + k] = 0;
      }
    }
  }
  const std::uint64_t rows = h - 2, inner = w - 2;
  std::uint64_t blocks;
  if (std::isfinite(f) && g.ch == 3)
    blocks = rows * ceil_div(3 * inner, 8);
  else if (std::isfinite(f) && mode == Mode::RGBX)
    blocks = rows * ceil_div(inner, 2);
  else
    blocks = g.colour * rows * ceil_div(inner, 8);
  record_pipeline_operation_vector_blocks(blocks);
  record_pipeline_operation_scalar_tail(g.colour * (2 * (std::uint64_t{w} + h) - 4));
  record_pipeline_operation_path(PATH_VECTOR);
  auto img = image_utils::raw_bytes_to_image_with_empty(w, h, std::move(*out), g.ch, true);
  if (!img) return fail(img.error());
  return image::preserve_mode(image.variant(), std::move(*img));
}

namespace {

bool sharpness_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto layout = native_sharpness_layout(image.variant(), mode);
  return std::isfinite(op.get_if<op::Sharpness>()->factor) && layout && image.width() >= 3 &&
         image.height() >= 3 && exact_length_for(image, layout->channels);
}

bool sharpness_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto c = kind_table(s.kind, mode, {Mode::L}, {Mode::LA}, {Mode::RGB},
                            {Mode::RGBA, Mode::RGBX, Mode::CMYK});
  return std::isfinite(op.get_if<op::Sharpness>()->factor) && c && s.width >= 3 &&
         s.height >= 3 && product32(s, *c);
}

constexpr SimdOp ROWS[] = {
    {OpKind::Sharpness, simd_sharpness, sharpness_image_rule, sharpness_shape_rule},
};

}  // namespace

std::span<const SimdOp> sharpness_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
