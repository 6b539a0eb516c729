#include "quarne/compute/pool_simd/alpha_composite.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <hwy/highway.h>
#include <immintrin.h>

#include "common/lazy.h"
#include "quarne/compute/pool_cpu/ops/alpha_composite.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using pool_cpu::ops::expect_op;
using raster::DynamicImage;

namespace {

using D32 = hn::Full128<std::uint32_t>;
using V32 = hn::Vec128<std::uint32_t>;
using DF = hn::Full128<float>;
using DI = hn::Full128<std::int32_t>;
constexpr std::uint32_t SCALE = 8'323'200;  // 255 · 255 · 128
constexpr std::uint32_t FULL = 32'640;      // 255 · 128
constexpr std::size_t CHUNK_FROM = std::size_t{1} << 20;
constexpr std::size_t CHUNK = std::size_t{1} << 16;

// Pixels are handled four to a vector, one per 32-bit lane, colour in bytes
// 0 to A - 1 and alpha in byte 3 (the two-byte form is widened to this).

// sa · 255 + (255 - sa) · da as one 16-bit multiply-add per lane (sa and
// da below 256).
[[gnu::always_inline]] inline V32 outa255_of(V32 sa, V32 da) {
  const __m128i k255 = _mm_set1_epi32(255);
  const __m128i pairs = _mm_or_si128(sa.raw, _mm_slli_epi32(da.raw, 16));
  const __m128i weights = _mm_or_si128(k255, _mm_slli_epi32(_mm_sub_epi32(k255, sa.raw), 16));
  return V32{_mm_madd_epi16(pairs, weights)};
}

// (outa255 + ((outa255 + 128) >> 8) + 128) >> 8, at most 255, in byte 3.
[[gnu::always_inline]] inline V32 alpha_byte(V32 outa) {
  const D32 d;
  const auto half = hn::Set(d, 128u);
  const auto a = hn::ShiftRight<8>(hn::Add(hn::Add(outa, hn::ShiftRight<8>(hn::Add(outa, half))), half));
  return hn::ShiftLeft<24>(hn::Min(a, hn::Set(d, 255u)));
}

// Colour bytes of t = s·coef1 + d·coef2 with the 15-bit rounding
// ((t + ((t + 2^14) >> 8) + 2^14) >> 15, which is (u + (u >> 8)) >> 15 for
// u = t + 2^14); alpha is or-ed in. Grey-alpha lanes carry the grey byte only.
[[gnu::always_inline]] inline V32 blend_grey(V32 ps, V32 pd, V32 coef1, V32 alpha) {
  const D32 d;
  const auto byte = hn::Set(d, 0xFFu), half = hn::Set(d, 0x4000u);
  const auto coef2 = hn::Sub(hn::Set(d, FULL), coef1);
  const auto t = hn::Add(hn::Mul(hn::And(ps, byte), coef1), hn::Mul(hn::And(pd, byte), coef2));
  const auto u = hn::Add(t, half);
  return hn::Or(alpha, hn::Min(hn::ShiftRight<15>(hn::Add(u, hn::ShiftRight<8>(u))), byte));
}

// coef1 = sa·8,323,200 / outa255 per lane: both operands are exact in single
// precision and the rounded quotient is at most one above the integer one,
// which the correction takes back. A zero divisor (sa = da = 0) becomes 1.
[[gnu::always_inline]] inline V32 lane_quotient(V32 sa, V32 outa) {
  const D32 d;
  const DF df;
  const DI di;
  // sa · 8,323,200 = (sa · 65,025) · 2^7 has at most 24 significant bits:
  // the single-precision product is exact, and so is its conversion back.
  // Both conversions to integers stay below 2^31 (the quotient below
  // 32,642), so the plain truncating conversion needs no overflow fix-up.
  const auto numf = hn::Mul(hn::ConvertTo(df, hn::BitCast(di, sa)), hn::Set(df, static_cast<float>(SCALE)));
  const auto num = V32{_mm_cvttps_epi32(numf.raw)};
  const auto divisor = hn::Max(outa, hn::Set(d, 1u));
  const auto qf = hn::Div(numf, hn::ConvertTo(df, hn::BitCast(di, divisor)));
  const auto q = V32{_mm_cvttps_epi32(qf.raw)};
  const auto over = hn::Gt(hn::BitCast(di, hn::Mul(q, divisor)), hn::BitCast(di, num));
  return hn::Sub(q, hn::IfThenElseZero(hn::RebindMask(d, over), hn::Set(d, 1u)));
}

// The general rule on the two-byte form, lane by lane. A lane with sa = 0
// has coef1 = 0, which gives back every destination byte (alpha included).
[[gnu::always_inline]] inline V32 general_grey(V32 ps, V32 pd) {
  const auto sa = hn::ShiftRight<24>(ps), da = hn::ShiftRight<24>(pd);
  const auto outa = outa255_of(sa, da);
  return blend_grey(ps, pd, lane_quotient(sa, outa), alpha_byte(outa));
}

std::uint32_t quotient(std::uint32_t sa, std::uint32_t da) {
  return sa * SCALE / (sa * 255 + (255 - sa) * da);
}

struct Memo {
  bool pixel_set = false, alpha_set = false;
  std::uint32_t s = 0, d = 0, result = 0;  // uniform blocks
  std::uint32_t sa = 0, da = 0, coef1 = 0, alpha = 0;  // alpha-uniform blocks
};

// The per-pixel rule on one pixel pair in lane form.
std::uint32_t one_pixel(std::uint32_t s, std::uint32_t d) {
  const D32 dv;
  return hn::GetLane(general_grey(hn::Set(dv, s), hn::Set(dv, d)));
}

// An alpha-uniform block of 8 pixels (sa > 0): coef1 and the alpha from the
// memory, or computed once and remembered.
[[gnu::always_inline]] inline void alpha_uniform(V32& d0, V32& d1, V32 s0, V32 s1, std::uint32_t sa,
                                                 std::uint32_t da, Memo& memo) {
  const D32 d;
  if (!memo.alpha_set || memo.sa != sa || memo.da != da) {
    memo.alpha_set = true;
    memo.sa = sa;
    memo.da = da;
    memo.coef1 = quotient(sa, da);
    memo.alpha = hn::GetLane(alpha_byte(outa255_of(hn::Set(d, sa), hn::Set(d, da))));
  }
  const auto c1 = hn::Set(d, memo.coef1), a = hn::Set(d, memo.alpha);
  d0 = blend_grey(s0, d0, c1, a);
  d1 = blend_grey(s1, d1, c1, a);
}

// A uniform block: one pixel, from the memory or computed and remembered.
[[gnu::always_inline]] inline void uniform(V32& d0, V32& d1, V32 s0, Memo& memo) {
  const D32 d;
  const std::uint32_t s = hn::GetLane(s0), dp = hn::GetLane(d0);
  if (!memo.pixel_set || memo.s != s || memo.d != dp) {
    memo = {true, memo.alpha_set, s, dp, one_pixel(s, dp), memo.sa, memo.da, memo.coef1, memo.alpha};
  }
  d0 = d1 = hn::Set(d, memo.result);
}

// 8 pixels of the two-byte form as two vectors of lane-form pixels.
[[gnu::always_inline]] inline void block_grey(V32& d0, V32& d1, V32 s0, V32 s1, Memo& memo) {
  const D32 d;
  const auto first_s = hn::Broadcast<0>(s0), first_d = hn::Broadcast<0>(d0);
  if (hn::AllTrue(d, hn::And(hn::Eq(s0, first_s), hn::Eq(s1, first_s))) &&
      hn::AllTrue(d, hn::And(hn::Eq(d0, first_d), hn::Eq(d1, first_d)))) {
    uniform(d0, d1, s0, memo);
    return;
  }
  const auto sa0 = hn::ShiftRight<24>(s0), da0 = hn::ShiftRight<24>(d0);
  const auto first_sa = hn::Broadcast<0>(sa0), first_da = hn::Broadcast<0>(da0);
  if (hn::AllTrue(d, hn::And(hn::Eq(sa0, first_sa), hn::Eq(hn::ShiftRight<24>(s1), first_sa))) &&
      hn::AllTrue(d, hn::And(hn::Eq(da0, first_da), hn::Eq(hn::ShiftRight<24>(d1), first_da)))) {
    const std::uint32_t sa = hn::GetLane(sa0);
    if (sa != 0) alpha_uniform(d0, d1, s0, s1, sa, hn::GetLane(da0), memo);
    return;
  }
  d0 = general_grey(s0, d0);
  d1 = general_grey(s1, d1);
}

// RGBA pixels go in runs of whole blocks of 8, in two sweeps: the first
// finds each pixel's table entry (coef1 | alpha << 16) for the blocks that
// need one, the second blends. Both sweeps see the run's bytes in the
// first-level cache; the first's table reads are independent of one
// another, so many are in flight at once.
constexpr std::size_t RUN = 512;

// The CPU's table with each row's entries permuted: (sa, da) at
// sa·256 + (sa ^ da). Pixels over one destination alpha (an opaque
// background) then read entries spread over every cache set instead of one
// entry 1 KiB apart per source alpha, which the first-level cache cannot
// hold together; a row stays one contiguous 1 KiB for any one source alpha.
// Published on first use without a guard (256 KiB, for this kernel alone).
using PermutedTable = std::array<std::uint32_t, 65536>;
const std::uint32_t* permuted_table() {
  static constinit common::Lazy<const PermutedTable> table;
  return table
      .get([] {
        auto t = std::make_unique<PermutedTable>();
        const auto& over = pool_cpu::ops::effects::OVER_TABLE;
        for (std::uint32_t sa = 0; sa < 256; ++sa)
          for (std::uint32_t da = 0; da < 256; ++da) (*t)[sa << 8 | (sa ^ da)] = over[sa << 8 | da];
        return std::unique_ptr<const PermutedTable>(std::move(t));
      })
      .data();
}

// Blocks whose source alphas are all 0 keep the destination; blocks whose
// source alphas are all 255 take the source (their entries would give the
// same bytes); the rest blend.
enum class Kind { Keep, Take, Blend };
[[gnu::always_inline]] inline Kind block_kind(__m128i s0, __m128i s1) {
  const __m128i alpha_bits = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  if (_mm_testz_si128(_mm_or_si128(s0, s1), alpha_bits)) return Kind::Keep;
  if (_mm_testc_si128(_mm_and_si128(s0, s1), alpha_bits)) return Kind::Take;
  return Kind::Blend;
}

// The permuted table's indices of a block's 8 pixels as 16-bit words:
// sa·256 + da, then da ^ sa in the low byte.
[[gnu::always_inline]] inline __m128i block_keys(__m128i s0, __m128i s1, __m128i d0, __m128i d1) {
  const __m128i sa0 = _mm_setr_epi8(-1, 3, -1, 7, -1, 11, -1, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i sa1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, 3, -1, 7, -1, 11, -1, 15);
  const __m128i da0 = _mm_setr_epi8(3, -1, 7, -1, 11, -1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i da1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 3, -1, 7, -1, 11, -1, 15, -1);
  const __m128i k = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(s0, sa0), _mm_shuffle_epi8(s1, sa1)),
                                 _mm_or_si128(_mm_shuffle_epi8(d0, da0), _mm_shuffle_epi8(d1, da1)));
  return _mm_xor_si128(k, _mm_srli_epi16(k, 8));
}

// The entries of four pixels whose indices are the words of k.
[[gnu::always_inline]] inline __m128i entries4(const std::uint32_t* table, std::uint64_t k) {
  __m128i e = _mm_cvtsi32_si128(static_cast<int>(table[k & 0xFFFF]));
  e = _mm_insert_epi32(e, static_cast<int>(table[k >> 16 & 0xFFFF]), 1);
  e = _mm_insert_epi32(e, static_cast<int>(table[k >> 32 & 0xFFFF]), 2);
  return _mm_insert_epi32(e, static_cast<int>(table[k >> 48]), 3);
}

// Four RGBA pixels from their table entries e (coef1 | alpha << 16 per
// 32-bit lane). Each colour channel becomes (s - d, d) 16-bit pairs, one
// pixel per 32-bit lane, so that one multiply-add by (coef1, 32640) gives
// t = coef1·s + (32640 - coef1)·d; then y = u + (u >> 8) for u = t + 2^14,
// and the byte is y >> 15 (at most 255, as y < 2^23).
[[gnu::always_inline]] inline __m128i blend4(__m128i ps, __m128i pd, __m128i e) {
  // Words R0..R3 G0..G3, and B0..B3 in the low half.
  const __m128i rg = _mm_setr_epi8(0, -1, 4, -1, 8, -1, 12, -1, 1, -1, 5, -1, 9, -1, 13, -1);
  const __m128i b = _mm_setr_epi8(2, -1, 6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i srg = _mm_shuffle_epi8(ps, rg), drg = _mm_shuffle_epi8(pd, rg);
  const __m128i sb = _mm_shuffle_epi8(ps, b), db = _mm_shuffle_epi8(pd, b);
  const __m128i xrg = _mm_sub_epi16(srg, drg), xb = _mm_sub_epi16(sb, db);
  const __m128i coefs = _mm_blend_epi16(e, _mm_set1_epi32(static_cast<int>(FULL << 16)), 0xAA);
  const __m128i half = _mm_set1_epi32(0x4000);
  __m128i ur = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(xrg, drg), coefs), half);
  __m128i ug = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(xrg, drg), coefs), half);
  __m128i ub = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(xb, db), coefs), half);
  ur = _mm_add_epi32(ur, _mm_srli_epi32(ur, 8));
  ug = _mm_add_epi32(ug, _mm_srli_epi32(ug, 8));
  ub = _mm_add_epi32(ub, _mm_srli_epi32(ub, 8));
  // R | B << 16 (2y holds y >> 15 in its high word and nothing above) and
  // G | alpha << 16 (the entry's high word), the latter moved up a byte.
  const __m128i rb = _mm_blend_epi16(_mm_srli_epi32(ur, 15), _mm_add_epi32(ub, ub), 0xAA);
  const __m128i ga = _mm_blend_epi16(_mm_srli_epi32(ug, 15), e, 0xAA);
  return _mm_or_si128(rb, _mm_slli_epi32(ga, 8));
}

// One run of `blocks` blocks; terms holds 8 entries per block.
[[gnu::always_inline]] inline void rgba_run(const std::uint8_t* src, const std::uint8_t* dst,
                                            std::uint8_t* out, std::size_t blocks,
                                            const std::uint32_t* table, std::uint32_t* terms) {
  const auto load = [](const std::uint8_t* p, std::size_t k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + k);
  };
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* s = src + 32 * b;
    const __m128i s0 = load(s, 0), s1 = load(s, 1);
    if (block_kind(s0, s1) != Kind::Blend) continue;
    const __m128i k = block_keys(s0, s1, load(dst + 32 * b, 0), load(dst + 32 * b, 1));
    auto* e = reinterpret_cast<__m128i*>(terms + 8 * b);
    _mm_store_si128(e, entries4(table, static_cast<std::uint64_t>(_mm_cvtsi128_si64(k))));
    _mm_store_si128(e + 1, entries4(table, static_cast<std::uint64_t>(_mm_extract_epi64(k, 1))));
  }
  // dst is read whole above before out (which may be dst) is written.
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* s = src + 32 * b;
    const __m128i s0 = load(s, 0), s1 = load(s, 1);
    __m128i d0 = load(dst + 32 * b, 0), d1 = load(dst + 32 * b, 1);
    switch (block_kind(s0, s1)) {
      case Kind::Keep: break;
      case Kind::Take: d0 = s0, d1 = s1; break;
      case Kind::Blend: {
        const auto* e = reinterpret_cast<const __m128i*>(terms + 8 * b);
        d0 = blend4(s0, d0, _mm_load_si128(e));
        d1 = blend4(s1, d1, _mm_load_si128(e + 1));
        break;
      }
    }
    auto* o = reinterpret_cast<__m128i*>(out + 32 * b);
    _mm_storeu_si128(o, d0);
    _mm_storeu_si128(o + 1, d1);
  }
}

void chunk_rgba(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out, std::size_t n) {
  const std::uint32_t* table = permuted_table();
  alignas(16) std::array<std::uint32_t, RUN> terms;
  std::size_t i = 0;
  while (n - i >= 8) {
    const std::size_t m = std::min(RUN, n - i) / 8 * 8;
    rgba_run(src + 4 * i, dst + 4 * i, out + 4 * i, m / 8, table, terms.data());
    i += m;
  }
  pool_cpu::ops::effects::alpha_composite_pixels_scalar(dst + 4 * i, src + 4 * i, out + 4 * i, n - i, 4);
}

// (L | A << 8) per 16-bit lane to L | A << 24 per 32-bit lane and back.
V32 widen_la(V32 x) {
  const D32 d;
  return hn::Or(hn::And(x, hn::Set(d, 0xFFu)), hn::ShiftLeft<16>(hn::And(x, hn::Set(d, 0xFF00u))));
}
V32 narrow_la(V32 x) {
  const D32 d;
  return hn::Or(hn::And(x, hn::Set(d, 0xFFu)), hn::ShiftRight<16>(hn::And(x, hn::Set(d, 0xFF000000u))));
}

void chunk_la(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  Memo memo;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const auto* s = src + 2 * i;
    auto* o = out + 2 * i;
    const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i vd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + 2 * i));
    V32 d0 = widen_la(V32{_mm_unpacklo_epi16(vd, zero)}), d1 = widen_la(V32{_mm_unpackhi_epi16(vd, zero)});
    block_grey(d0, d1, widen_la(V32{_mm_unpacklo_epi16(vs, zero)}), widen_la(V32{_mm_unpackhi_epi16(vs, zero)}),
               memo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi32(narrow_la(d0).raw, narrow_la(d1).raw));
  }
  pool_cpu::ops::effects::alpha_composite_pixels_scalar(dst + 2 * i, src + 2 * i, out + 2 * i, n - i, 2);
}

}  // namespace

std::uint32_t alpha_composite_lane_quotient(std::uint32_t sa, std::uint32_t da) {
  const D32 d;
  const auto vs = hn::Set(d, sa);
  return hn::GetLane(lane_quotient(vs, outa255_of(vs, hn::Set(d, da))));
}

void alpha_composite_chunk(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out,
                           std::size_t n, unsigned c) {
  if (c == 4) chunk_rgba(src, dst, out, n);
  else chunk_la(src, dst, out, n);
}

Result<std::optional<DynamicImage>> simd_alpha_composite_native(const DynamicImage& image,
                                                                const SharedImage& source,
                                                                const ModeText& mode) {
  if (!simd_alpha_composite_operands_supported(image, source, mode)) return std::nullopt;
  auto held = source->materialized_shared();
  if (!held) return fail(held.error());
  const DynamicImage& src = **held;
  const unsigned c = image.variant() == raster::DynamicVariant::ImageRgba8 ? 4 : 2;
  const auto bytes = image.as_bytes();
  std::uint64_t len;
  if (src.variant() != image.variant() || src.as_bytes().size() != bytes.size() ||
      __builtin_mul_overflow(std::uint64_t{image.width()} * image.height(), std::uint64_t{c}, &len) ||
      len != bytes.size())
    return std::nullopt;
  auto buf = raster::uninit_bytes(bytes.size());
  if (!buf) return fail(buf.error());
  const std::uint8_t* s = src.as_bytes().data();
  const std::uint8_t* d = bytes.data();
  std::uint8_t* o = buf->data();
  if (bytes.size() < CHUNK_FROM) {
    alpha_composite_chunk(s, d, o, bytes.size() / c, c);
  } else {
    // 64 KiB is a whole number of blocks in both forms: the same blocks.
    for (std::size_t at = 0; at < bytes.size(); at += CHUNK)
      alpha_composite_chunk(s + at, d + at, o + at, std::min(CHUNK, bytes.size() - at) / c, c);
  }
  const std::uint64_t pixels = bytes.size() / c;
  if (pixels / 8 != 0) {
    record_pipeline_operation_vector_blocks(pixels / 8);
    record_pipeline_operation_path(PATH_VECTOR);
  } else {
    record_pipeline_operation_path(PATH_SCALAR_CONTROL);
  }
  record_pipeline_operation_scalar_tail(pixels % 8);
  auto out = image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(),
                                                        std::move(*buf), c, true);
  if (!out) return fail(out.error());
  auto kept = image::preserve_mode(image.variant(), std::move(*out));
  if (!kept) return fail(kept.error());
  return std::optional<DynamicImage>(std::move(*kept));
}

Result<DynamicImage> simd_alpha_composite(const DynamicImage& image, const PipelineOp& op,
                                          const ModeText& mode) {
  auto r = expect_op<op::AlphaComposite>(op);
  if (!r) return fail(r.error());
  for (const std::int32_t v : (*r)->offsets)
    if (v != 0) return fail(refusal("AlphaComposite"));
  return or_refusal(simd_alpha_composite_native(image, (*r)->source, mode), "AlphaComposite");
}

namespace {

bool alpha_composite_image_rule(const DynamicImage& image, const PipelineOp& op,
                                const ModeText& mode) {
  const auto* o = op.get_if<op::AlphaComposite>();
  return o->offsets == std::array<std::int32_t, 4>{} &&
         simd_alpha_composite_operands_supported(image, o->source, mode);
}

bool alpha_composite_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto& o = *op.get_if<op::AlphaComposite>();
  if (o.offsets != std::array<std::int32_t, 4>{}) return false;
  Mode expected;
  if (s.kind == 1 && no_mode_or_in(mode, {Mode::LA}))
    expected = Mode::LA;
  else if (s.kind == 3 && no_mode_or_in(mode, {Mode::RGBA}))
    expected = Mode::RGBA;
  else
    return false;
  if (!o.source) return false;
  const auto m = o.source->mode();
  const auto size = o.source->size();
  if (!m || *m != expected || !size || *size != std::pair{s.width, s.height})
    return false;
  const auto p = mul32(s.width, s.height);
  return p && (*p == 0 || *p >= 8);
}

constexpr SimdOp ROWS[] = {
    {OpKind::AlphaComposite, simd_alpha_composite, alpha_composite_image_rule,
     alpha_composite_shape_rule},
};

}  // namespace

std::span<const SimdOp> alpha_composite_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
