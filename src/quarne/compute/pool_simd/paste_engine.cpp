/*
 * Copies or blends a source rectangle into a destination, working on bytes for 8-bit layouts and
 * on whole samples for 16-bit grey. Both engines check the plan against the buffer lengths first
 * and return false before any write, then walk the clipped region row by row. For bytes, span_for
 * picks one blend routine per paste, MaskRow spreads each pixel's mask value over its bytes, and
 * blend16x8 does the arithmetic on 16 bytes at once. Counts and a path name go to telemetry and
 * have no effect on the pixels.
 */
#include "quarne/compute/pool_simd/paste_engine.h"

#include <algorithm>
#include <cstring>
#include <hwy/highway.h>
#include <immintrin.h>

#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;

namespace {

using D8 = hn::Full128<std::uint8_t>;
using D16 = hn::Full128<std::uint16_t>;
using V8 = hn::Vec128<std::uint8_t>;
using V16 = hn::Vec128<std::uint16_t>;
constexpr std::string_view PATH_RGBA_L_MASK = "rgba-l-mask-vector";

// (s·m + d·(255 − m) + 127) / 255 for 16 bytes. With s and d taken as the
// signed offsets s − 128 and d − 128, one multiply-add of the byte pairs
// (m, 255 − m) and (s − 128, d − 128) gives s·m + d·(255 − m) − 32640: 255
// times a weighted mean of two values in [−128, 127], so the pair sums never
// saturate. Adding 32767 makes the numerator, in [127, 65152] as unsigned
// lanes, and the quotient is (x × 32897) >> 23.
inline V8 plain_blend(V8 s, V8 d, V8 m) {
  // Flipping the top bit of a byte is the same as subtracting 128 and reading the result as
  // signed.
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i sx = _mm_xor_si128(s.raw, bias), dx = _mm_xor_si128(d.raw, bias);
  const __m128i rest = _mm_xor_si128(m.raw, _mm_set1_epi8(-1));  // 255 − m
  const __m128i k = _mm_set1_epi16(32767), q = _mm_set1_epi16(static_cast<short>(32897));
  const auto half = [&](__m128i w, __m128i v) {
    // The unsigned operand of maddubs must come first, so the weights are w and the signed offsets
    // are v. For s = 200, d = 100, m = 128 the pair sum is 5660, adding 32767 gives 38427, and the
    // quotient is 150.
    const __m128i x = _mm_add_epi16(_mm_maddubs_epi16(w, v), k);
    // The high half of the product is already a shift by 16; 7 more make up the 23.
    return _mm_srli_epi16(_mm_mulhi_epu16(x, q), 7);
  };
  const __m128i lo = half(_mm_unpacklo_epi8(m.raw, rest), _mm_unpacklo_epi8(sx, dx));
  const __m128i hi = half(_mm_unpackhi_epi8(m.raw, rest), _mm_unpackhi_epi8(sx, dx));
  // Unpacking and packing both work on low and high halves, so the bytes return to their original
  // order. The quotients are at most 255, so the pack never clamps.
  return V8{_mm_packus_epi16(lo, hi)};
}

// round(d·(255 − m) / 255), the part of d a premultiplied source leaves.
inline V16 keep16(V16 d, V16 m) {
  // Division by 255 through shifts. For d = 200, m = 128: 200 × 127 + 128 = 25528, plus its own
  // high byte 99 is 25627, and shifting by 8 gives 100. The largest sum, 65407, still fits a
  // 16-bit lane.
  const D16 d16;
  const V16 t = hn::Add(hn::Mul(d, hn::Sub(hn::Set(d16, 255), m)), hn::Set(d16, 128));
  return hn::ShiftRight<8>(hn::Add(t, hn::ShiftRight<8>(t)));
}

// Blends 16 bytes with one mask value per byte. The premultiplied form adds s unscaled to what
// keep16 leaves of d, while the plain form weights both by the mask.
template <bool Premultiplied>
inline V8 blend16x8(V8 s, V8 d, V8 m) {
  if constexpr (Premultiplied) {
    const D16 d16;
    const V16 lo = hn::Set(d16, 0x00FF);
    const V16 wd = hn::BitCast(d16, d), wm = hn::BitCast(d16, m);
    // Bytes are widened by splitting them into even and odd lanes rather than low and high halves,
    // so a shift and an OR put them back without a pack.
    const V16 even = keep16(hn::And(wd, lo), hn::And(wm, lo));
    const V16 odd = keep16(hn::ShiftRight<8>(wd), hn::ShiftRight<8>(wm));
    // The sum can pass 255 when s is larger than its mask value allows, so it is clamped instead
    // of wrapping.
    return hn::SaturatedAdd(s, hn::BitCast(D8(), hn::Or(even, hn::ShiftLeft<8>(odd))));
  } else {
    return plain_blend(s, d, m);
  }
}

// Runs the 16-byte blend on 8 bytes held in a word. The upper half is zero on input and dropped on
// output.
template <bool Premultiplied>
std::uint64_t blend_word(std::uint64_t s, std::uint64_t d, std::uint64_t m) {
  const D8 d8;
  alignas(16) std::uint8_t bs[16] = {}, bd[16] = {}, bm[16] = {}, out[16];
  std::memcpy(bs, &s, 8);
  std::memcpy(bd, &d, 8);
  std::memcpy(bm, &m, 8);
  hn::Store(blend16x8<Premultiplied>(hn::Load(d8, bs), hn::Load(d8, bd), hn::Load(d8, bm)), d8,
            out);
  std::uint64_t r;
  std::memcpy(&r, out, 8);
  return r;
}

// Sticks at the maximum instead of wrapping. It is used for telemetry counts only, never for
// addresses.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Mask values of one row, byte k of the pasted span taking the value of
// pixel k / c. L is the bytes per pixel of a one-byte mask read directly
// (1, 2 or 4), 0 for the general gather.
struct MaskRow {
  // Borrowed from the mask buffer, which must outlive the blend of the row.
  const std::uint8_t* row;  // the mask row from the region's first column
  unsigned c, mc, ai;

  // Returns the mask values for bytes k0 to k0 + 15. The direct forms need k0 to be a multiple of
  // the pixel size, which holds because blend_span steps by 16. They read 16 / L mask bytes, all
  // inside the row as long as 16 pasted bytes remain.
  template <unsigned L>
  V8 block(std::uint64_t k0) const {
    const D8 d;
    if constexpr (L == 1) {
      return hn::LoadU(d, row + k0);
    } else if constexpr (L == 2) {
      std::uint64_t v;
      std::memcpy(&v, row + k0 / 2, 8);
      // Each of the 8 mask bytes is doubled, one copy for each byte of a two-byte pixel.
      alignas(16) static constexpr std::uint8_t IDX[16] = {0, 0, 1, 1, 2, 2, 3, 3,
                                                           4, 4, 5, 5, 6, 6, 7, 7};
      return hn::TableLookupBytes(hn::BitCast(d, hn::Set(hn::Full128<std::uint64_t>(), v)),
                                  hn::Load(d, IDX));
    } else if constexpr (L == 4) {
      std::uint32_t v;
      std::memcpy(&v, row + k0 / 4, 4);
      // Each of the 4 mask bytes is repeated four times, once per channel.
      alignas(16) static constexpr std::uint8_t IDX[16] = {0, 0, 0, 0, 1, 1, 1, 1,
                                                           2, 2, 2, 2, 3, 3, 3, 3};
      return hn::TableLookupBytes(hn::BitCast(d, hn::Set(hn::Full128<std::uint32_t>(), v)),
                                  hn::Load(d, IDX));
    } else {
      alignas(16) std::uint8_t m[16];
      fill(k0, 16, m);
      return hn::Load(d, m);
    }
  }
  // The gather for any pixel and mask width. With c = 3, mc = 4 and ai = 3, byte 7 belongs to
  // pixel 2 and takes row[11].
  void fill(std::uint64_t k0, unsigned n, std::uint8_t* m) const {
    for (unsigned k = 0; k < n; ++k) m[k] = row[(k0 + k) / c * mc + ai];
  }
};

// Blends b bytes of s over d through the row's mask values into out (which
// may be d).
template <bool Premultiplied, unsigned L>
void blend_span(const std::uint8_t* s, const std::uint8_t* d, std::uint8_t* out, std::uint64_t b,
                const MaskRow& mask) {
  // Writing over d is possible because each group is fully loaded before it is stored, and groups
  // do not overlap.
  const D8 d8;
  std::uint64_t k = 0;
  for (; k + 16 <= b; k += 16)
    hn::StoreU(blend16x8<Premultiplied>(hn::LoadU(d8, s + k), hn::LoadU(d8, d + k),
                                        mask.template block<L>(k)),
               d8, out + k);
  if (k == b) return;
  // The last b mod 16 bytes through zero-filled groups.
  const unsigned n = static_cast<unsigned>(b - k);
  // The local buffers keep the loads from running past the end of a row, and only n bytes are
  // written back. Bytes beyond them belong to the columns right of the region or to the next row.
  alignas(16) std::uint8_t ts[16] = {}, td[16] = {}, tm[16] = {};
  std::memcpy(ts, s + k, n);
  std::memcpy(td, d + k, n);
  mask.fill(k, n, tm);
  alignas(16) std::uint8_t r[16];
  hn::Store(blend16x8<Premultiplied>(hn::Load(d8, ts), hn::Load(d8, td), hn::Load(d8, tm)), d8, r);
  std::memcpy(out + k, r, n);
}

using SpanFn = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint64_t,
                        const MaskRow&);

// Chooses the routine once per paste, so the row loop has no test on the layout. Three-channel
// pixels use the general gather because 16 bytes do not hold a whole number of them; premultiplied
// masks use it for every layout.
SpanFn span_for(const NativePastePlan& plan) {
  if (plan.mask_premultiplied) return blend_span<true, 0>;
  if (plan.mask_channels == 1 && plan.mask_alpha_index == 0) {
    switch (plan.layout.channels) {
      case 1: return blend_span<false, 1>;
      case 2: return blend_span<false, 2>;
      case 4: return blend_span<false, 4>;
      default: break;
    }
  }
  return blend_span<false, 0>;
}

// Checks shared by both engines: the mask against the plan, the region
// inside both images. Sizes in elements of the respective buffers.
bool mask_and_region_fit(std::optional<std::span<const std::uint8_t>> mask,
                         std::uint64_t dst_width, std::uint64_t dst_height,
                         const NativePastePlan& plan) {
  // Turns away the refused plan that admission returns.
  if (plan.kind == PasteKind::None) return false;
  if (plan.kind == PasteKind::Plain) {
    // A mask given to a plain plan is a mismatch between caller and plan, so it is refused rather
    // than ignored.
    if (mask) return false;
  } else {
    if (!mask || plan.mask_channels < 1 || plan.mask_channels > 4 ||
        plan.mask_alpha_index >= plan.mask_channels)
      return false;
    std::uint64_t n;
    // The mask length must match exactly, and an overflowing product counts as a mismatch.
    if (__builtin_mul_overflow(plan.src_width, plan.mask_channels, &n) ||
        __builtin_mul_overflow(n, plan.src_height, &n) || mask->size() != n)
      return false;
  }
  const NativePasteRegion& r = plan.region;
  // The addition is checked so that a huge offset cannot wrap to a small end. Offset 5 with length
  // 4 ends at 9 and fails a limit of 8; an all-zero region passes.
  const auto inside = [](std::uint64_t at, std::uint64_t len, std::uint64_t limit) {
    std::uint64_t end;
    return !__builtin_add_overflow(at, len, &end) && end <= limit;
  };
  return inside(r.src_x, r.width, plan.src_width) && inside(r.src_y, r.height, plan.src_height) &&
         inside(r.dst_x, r.width, dst_width) && inside(r.dst_y, r.height, dst_height);
}

// True only when len is exactly w × c × h with no overflow on the way.
bool length_is(std::size_t len, std::uint64_t w, std::uint64_t c, std::uint64_t h) {
  std::uint64_t n;
  return !__builtin_mul_overflow(w, c, &n) && !__builtin_mul_overflow(n, h, &n) && len == n;
}

// A count of zero is not reported, but the path is recorded in each case.
void record_counts(std::uint64_t blocks, std::uint64_t tail, std::string_view path) {
  if (blocks != 0) record_pipeline_operation_vector_blocks(blocks);
  if (tail != 0) record_pipeline_operation_scalar_tail(tail);
  record_pipeline_operation_path(path);
}

}  // namespace

// A negative position skips source columns, a positive one shifts the destination. With a 6 wide
// source and a 10 wide destination, x = -2 gives sx = 2, dx = 0, w = 4, and x = 8 gives sx = 0, dx
// = 8, w = 2. At x = -7 or x = 12 nothing is left and no region is returned.
std::optional<NativePasteRegion> native_paste_region(std::uint32_t dst_width,
                                                     std::uint32_t dst_height,
                                                     std::uint32_t src_width,
                                                     std::uint32_t src_height, std::int32_t x,
                                                     std::int32_t y) {
  // 64-bit throughout, so negating x or y cannot overflow.
  const std::int64_t sx = std::min<std::int64_t>(std::max<std::int64_t>(-std::int64_t{x}, 0), src_width);
  const std::int64_t sy = std::min<std::int64_t>(std::max<std::int64_t>(-std::int64_t{y}, 0), src_height);
  const std::int64_t dx = std::min<std::int64_t>(std::max<std::int64_t>(x, 0), dst_width);
  const std::int64_t dy = std::min<std::int64_t>(std::max<std::int64_t>(y, 0), dst_height);
  const std::int64_t w = std::min(src_width - sx, dst_width - dx);
  const std::int64_t h = std::min(src_height - sy, dst_height - dy);
  if (w <= 0 || h <= 0) return std::nullopt;
  return NativePasteRegion{std::uint64_t(sx), std::uint64_t(sy), std::uint64_t(dx),
                           std::uint64_t(dy), std::uint64_t(w),  std::uint64_t(h)};
}

std::uint64_t native_paste_blend_vector8(std::uint64_t src8, std::uint64_t dst8,
                                         std::uint64_t mask8) {
  return blend_word<false>(src8, dst8, mask8);
}

std::uint64_t native_paste_preblend_vector8(std::uint64_t src8, std::uint64_t dst8,
                                            std::uint64_t mask8) {
  return blend_word<true>(src8, dst8, mask8);
}

namespace {

// The engine on 8-bit layouts. `in` is the destination as it was and `out`
// the buffer written: the same buffer in place; otherwise every byte of out
// is written, those outside the region copied from in, row by row while the
// row is in cache.
bool apply_8bit(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                std::span<const std::uint8_t> src,
                std::optional<std::span<const std::uint8_t>> mask, std::uint64_t dst_width,
                std::uint64_t dst_height, const NativePastePlan& plan) {
  const std::uint64_t c = plan.layout.channels;
  // 16-bit samples are kept out, since blending their two bytes separately would lose the carry
  // between them.
  if (c < 1 || c > 4 || plan.layout.mode == Mode::I16 || in.size() != out.size()) return false;
  if (!length_is(out.size(), dst_width, c, dst_height) ||
      !length_is(src.size(), plan.src_width, c, plan.src_height))
    return false;
  if (!mask_and_region_fit(mask, dst_width, dst_height, plan)) return false;

  const bool in_place = in.data() == out.data();
  const NativePasteRegion& r = plan.region;
  const bool masked = plan.kind != PasteKind::Plain;
  const std::uint64_t dst_stride = dst_width * c;
  // Rows [from, to) of the destination as they were (none in an image of no
  // width, whose buffers may have no storage at all).
  const auto keep_rows = [&](std::uint64_t from, std::uint64_t to) {
    // In place, the rows already hold the right bytes, and memcpy must not be given the same range
    // twice.
    if (!in_place && to > from && dst_stride != 0)
      std::memcpy(out.data() + from * dst_stride, in.data() + from * dst_stride,
                  (to - from) * dst_stride);
  };
  // The paste changes nothing, yet a separate output still needs the whole destination copied.
  if (r.width == 0 || r.height == 0) {
    keep_rows(0, dst_height);
    record_pipeline_operation_path(masked ? PATH_VECTOR : PATH_NATIVE_COPY);
    return true;
  }
  const std::uint64_t b = r.width * c;  // bytes pasted per row; inside dst, so no overflow
  const std::uint64_t src_stride = plan.src_width * c;
  // The bytes beside the region in each row. The subtraction cannot go below zero because the
  // region was checked to lie inside the destination.
  const std::uint64_t left = r.dst_x * c, right = dst_stride - left - b;
  const std::uint8_t* s0 = src.data() + r.src_y * src_stride + r.src_x * c;
  const std::uint64_t mstride = plan.src_width * plan.mask_channels;
  // Source and mask share the same width in pixels, so only the bytes per pixel differ in the two
  // offsets.
  const std::uint8_t* m0 =
      masked ? mask->data() + r.src_y * mstride + r.src_x * plan.mask_channels : nullptr;
  const MaskRow proto{m0, unsigned(c), unsigned(plan.mask_channels),
                      unsigned(plan.mask_alpha_index)};
  const SpanFn span = span_for(plan);

  // Rows above the region, rows within it and rows below are written in that order, which covers
  // each byte of a separate output once.
  keep_rows(0, r.dst_y);
  for (std::uint64_t y = 0; y < r.height; ++y) {
    const std::uint64_t at = (r.dst_y + y) * dst_stride;
    const std::uint8_t* d = in.data() + at + left;
    std::uint8_t* o = out.data() + at + left;
    if (!in_place) {
      std::memcpy(out.data() + at, in.data() + at, left);
      std::memcpy(o + b, d + b, right);
    }
    const std::uint8_t* s = s0 + y * src_stride;
    if (!masked) {
      // The source must not overlap the output, as memcpy requires. The old destination bytes are
      // not needed here, so they are never read.
      std::memcpy(o, s, b);
      continue;
    }
    MaskRow row = proto;
    row.row = m0 + y * mstride;
    // d still points at the untouched destination, even with a separate output, so the region need
    // not be copied first.
    span(s, d, o, b, row);
  }
  keep_rows(r.dst_y + r.height, dst_height);

  if (!masked) {
    // Counted per row: 7 RGB pixels are 21 bytes, which gives 2 blocks and a tail of 5.
    record_counts(sat_mul(r.height, b / 16 + (b % 16 != 0)), sat_mul(r.height, b % 16),
                  PATH_NATIVE_COPY);
    return true;
  }
  // The roads differ in their counts only: the bytes are the same.
  const std::uint64_t blocks = sat_mul(r.height, b / 16 + ((b >> 3) & 1) + (b % 8 != 0));
  const std::uint64_t tail = sat_mul(r.height, b % 8);
  const bool l_mask = plan.kind == PasteKind::Masked && plan.mask_channels == 1 &&
                      plan.mask_alpha_index == 0 && !plan.mask_premultiplied;
  const std::optional<Mode> m = plan.layout.mode;
  // For these layouts with a one-channel mask the partial group is counted as a block only, with
  // no tail. RGBA reports its tail and has a path name of its own.
  if (l_mask && mode_in(m, {Mode::L, Mode::LA, Mode::PA, Mode::RGB, Mode::HSV}))
    record_counts(blocks, 0, PATH_VECTOR);
  else if (l_mask && m == Mode::RGBA)
    record_counts(blocks, tail, PATH_RGBA_L_MASK);
  else
    record_counts(blocks, tail, PATH_VECTOR);
  return true;
}

}  // namespace

bool native_paste_apply(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                        std::optional<std::span<const std::uint8_t>> mask,
                        std::uint64_t dst_width, std::uint64_t dst_height,
                        const NativePastePlan& plan) {
  // Passing dst as both input and output is what selects the in-place mode.
  return apply_8bit(dst, dst, src, mask, dst_width, dst_height, plan);
}

bool native_paste_apply_into(std::span<std::uint8_t> out, std::span<const std::uint8_t> dst,
                             std::span<const std::uint8_t> src,
                             std::optional<std::span<const std::uint8_t>> mask,
                             std::uint64_t dst_width, std::uint64_t dst_height,
                             const NativePastePlan& plan) {
  // An equal start would be taken for an in-place paste, so it is refused. Empty spans are let
  // through because two of them may share a null pointer. The buffers must be disjoint, since rows
  // are copied with memcpy.
  if (out.data() == dst.data() && !out.empty()) return false;
  return apply_8bit(dst, out, src, mask, dst_width, dst_height, plan);
}

// Works in place only. Lengths, widths and strides are in samples, while the mask stays in bytes.
bool native_paste_luma16_apply(std::span<std::uint16_t> dst, std::span<const std::uint16_t> src,
                               std::optional<std::span<const std::uint8_t>> mask,
                               std::uint64_t dst_width, std::uint64_t dst_height,
                               const NativePastePlan& plan) {
  if (plan.layout.mode != Mode::I16) return false;
  if (!length_is(dst.size(), dst_width, 1, dst_height) ||
      !length_is(src.size(), plan.src_width, 1, plan.src_height))
    return false;
  if (!mask_and_region_fit(mask, dst_width, dst_height, plan)) return false;

  const NativePasteRegion& r = plan.region;
  const std::string_view path = plan.kind == PasteKind::Plain ? PATH_NATIVE_COPY : PATH_VECTOR;
  if (r.width == 0 || r.height == 0) {
    record_pipeline_operation_path(path);
    return true;
  }
  const std::uint16_t* s0 = src.data() + r.src_y * plan.src_width + r.src_x;
  std::uint16_t* d0 = dst.data() + r.dst_y * dst_width + r.dst_x;
  // Eight samples make a 16-byte chunk and a partial one counts in full, so a row of 20 samples
  // counts as 3.
  const std::uint64_t chunks = sat_mul(r.height, r.width / 8 + (r.width % 8 != 0));
  if (plan.kind == PasteKind::Plain) {
    for (std::uint64_t y = 0; y < r.height; ++y)
      std::memcpy(d0 + y * dst_width, s0 + y * plan.src_width, r.width * 2);
    record_counts(chunks, 0, path);
    return true;
  }

  const std::uint64_t mc = plan.mask_channels, mstride = plan.src_width * mc;
  // The alpha index is added once here, so the loops below step by mc alone.
  const std::uint8_t* m0 = mask->data() + r.src_y * mstride + r.src_x * mc + plan.mask_alpha_index;
  for (std::uint64_t y = 0; y < r.height; ++y) {
    const std::uint16_t* s = s0 + y * plan.src_width;
    std::uint16_t* d = d0 + y * dst_width;
    const std::uint8_t* m = m0 + y * mstride;
    if (plan.kind == PasteKind::Bilevel) {
      // Any nonzero mask value takes the source sample whole, with no weighting; zero leaves the
      // destination as it is.
      for (std::uint64_t i = 0; i < r.width; ++i)
        if (m[i * mc] != 0) d[i] = s[i];
    } else if (plan.mask_premultiplied) {
      for (std::uint64_t i = 0; i < r.width; ++i) {
        const std::uint32_t t = std::uint32_t{d[i]} * (255u - m[i * mc]) + 128u;
        // The sum of two samples needs more than 16 bits, so it is formed in 32 and clamped at
        // 65535 below.
        const std::uint32_t v = ((t + (t >> 8)) >> 8) + s[i];
        d[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535));
      }
    } else {
      // Whole samples: (s·m + d·(255 − m) + 127) / 255, below 2^24, so the
      // quotient is the multiply-high form.
      for (std::uint64_t i = 0; i < r.width; ++i) {
        const std::uint32_t mv = m[i * mc];
        const std::uint64_t t = std::uint64_t{s[i]} * mv + std::uint64_t{d[i]} * (255 - mv) + 127;
        // The product stays under 2^56, so it fits 64 bits. For s = 60000, d = 1000, m = 128, t is
        // 7807127 and the result is 30616.
        d[i] = static_cast<std::uint16_t>((t * 0x80808081ull) >> 39);
      }
    }
  }
  // A bilevel paste reports no blocks, so only its path is recorded.
  record_counts(plan.kind == PasteKind::Bilevel ? 0 : chunks, 0, path);
  return true;
}

}  // namespace quarne::compute::pool_simd
