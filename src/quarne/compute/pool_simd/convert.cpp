/*
 * Converts images between pixel modes with 16-byte vectors. A layout record, derived from the
 * storage, the mode and the target, says what the source bytes mean, and native_convert_bytes
 * picks a kernel from it: CMYK, HSV, YCbCr, grey, 32-bit values, or a byte shuffle for pairs that
 * merely move channels. CMYK to RGB and 16-bit grey bypass the layout and have their own kernels.
 * Each kernel returns bytes with step counts, an empty optional for a refusal, or an error, and
 * publish turns that into an image and telemetry. Routing asks the image and shape rules first,
 * and these must agree with what simd_convert accepts.
 */
#include "quarne/compute/pool_simd/convert.h"

#include <cstring>

#include "quarne/color/lab.h"
#include "quarne/color/pixel_rows.h"
#include "quarne/compute/pool_simd/byte_planes.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/ycbcr.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
using V = raster::DynamicVariant;
namespace hn = planes::hn;
using planes::V8;

namespace {

// Below this many pixels, n × 4 still fits in 64 bits, so byte counts for up to four channels can
// be formed without an overflow test.
constexpr std::uint64_t PIXEL_LIMIT = std::uint64_t{1} << 62;

// Bytes a pixel of a target takes (its storage's channels); none for the
// targets left to the CPU: "P", "1" and modes no conversion records.
std::optional<std::uint64_t> target_channels(Mode target) {
  if (!traits(target).record_target || mode_in(target, {Mode::P, Mode::One})) return std::nullopt;
  return raster::variant_channels(mode_storage(target));
}

// The targets 16-bit grey converts to here.
bool luma16_target(Mode target) {
  return mode_in(target, {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA});
}

using Converted = Result<std::optional<NativeConvertOutput>>;

bool luma16_mode(const ModeText& mode) {
  return mode_in(mode, {Mode::I16, Mode::I16L, Mode::I16B, Mode::I16N});
}

// Adds the remainder's step separately instead of computing n + k - 1, which could wrap. 17 pixels
// at 16 a step give 1 + 1 = 2.
std::uint64_t ceil_div(std::uint64_t n, std::uint64_t k) { return n / k + (n % k != 0); }

std::uint64_t pixel_count(const DynamicImage& image) {
  return std::uint64_t{image.width()} * image.height();
}

// Whether the image holds exactly n × c bytes, the product not overflowing.
bool holds(const DynamicImage& image, std::uint64_t n, std::uint64_t c) {
  std::uint64_t len;
  return !__builtin_mul_overflow(n, c, &len) && image_byte_length(image) == len;
}

// An output of n × c bytes, every one of which the kernel writes.
Result<raster::ByteSamples> output(std::uint64_t n, std::uint64_t c) {
  // The product is not checked here; callers have already bounded n. The memory starts
  // uninitialised, so a kernel that skips a byte would publish garbage.
  auto out = raster::uninit_bytes(static_cast<std::size_t>(n * c));
  if (out) record_pipeline_allocation(n * c);
  return out;
}

// Allocates n × c bytes, lets fill write them, and reports `blocks` vector steps.
template <class Fill>
Converted convert_into(std::uint64_t n, std::uint64_t c, std::uint64_t blocks, Fill fill) {
  // blocks goes into the report alone and does not steer the kernel. The "I" and "F" kernel, for
  // one, stores 16 pixels a step but is reported at 8. scalar_tail is not set here, so a caller
  // that wants a tail reported sets it afterwards.
  auto out = output(n, c);
  if (!out) return fail(out.error());
  fill(out->data(), static_cast<std::size_t>(n));
  NativeConvertOutput r;
  r.bytes = std::move(*out);
  r.vector_blocks = blocks;
  return std::optional<NativeConvertOutput>(std::move(r));
}

// planes::map over a source of a channels (1 to 4).
template <unsigned C, class F>
void map_from(unsigned a, const std::uint8_t* s, std::uint8_t* o, std::size_t n, F f) {
  // Turns the run-time channel count into a template argument, so the loop itself has no branch on
  // it. The default takes anything else as 4, so a must already be valid.
  switch (a) {
    case 1: return planes::map<1, C>(s, o, n, f);
    case 2: return planes::map<2, C>(s, o, n, f);
    case 3: return planes::map<3, C>(s, o, n, f);
    default: return planes::map<4, C>(s, o, n, f);
  }
}

V8 all_ones() { return hn::Set(planes::D8(), 0xFF); }

// ---- HSV ----

using DF = hn::Full128<float>;
using DD = hn::Full128<double>;
using DI = hn::Full128<std::int32_t>;
using VF = hn::Vec128<float>;
using VI = hn::Vec128<std::int32_t>;

// Pixels 4q to 4q + 3 of a byte plane as floats.
template <int Q>
VF quarter(V8 v) {
  // The shift brings the four wanted bytes to the bottom, and two halvings drop the other twelve.
  // Bytes 0..255 convert to float exactly.
  const auto part = hn::LowerHalf(hn::LowerHalf(hn::ShiftRightBytes<4 * Q>(planes::D8(), v)));
  return hn::ConvertTo(DF(), hn::PromoteTo(DI(), part));
}

// f on the two double lanes of each half of x, back to four lanes of type T.
template <class T, class F>
hn::Vec128<T> in_doubles(VF x, F f) {
  const hn::Full64<float> dh;
  const DD dd;
  // Combine takes the upper half first, so the lanes keep their pixel order.
  return hn::Combine(hn::Full128<T>(), f(hn::PromoteTo(dd, hn::UpperHalf(dh, x))),
                     f(hn::PromoteTo(dd, hn::LowerHalf(dh, x))));
}

// trunc(clamp(x · 255, 0, 255)), the product formed in double, where it is exact.
VI unit_byte(VF x) {
  return in_doubles<std::int32_t>(x, [](hn::Vec128<double> d) {
    const DD dd;
    // A 24-bit significand times the 8-bit 255 needs at most 32 bits, well inside a double's 53. A
    // single-precision product could round up to the next whole number and change the truncated
    // byte. 0.5 gives 127.5 and then 127.
    const auto p = hn::Min(hn::Max(hn::Mul(d, hn::Set(dd, 255.0)), hn::Zero(dd)), hn::Set(dd, 255.0));
    return hn::DemoteTo(hn::Full64<std::int32_t>(), p);
  });
}

// The fractional part of h / 6 + 1 in double, rounded to single.
VF hue_fraction(VF h) {
  return in_doubles<float>(h, [](hn::Vec128<double> d) {
    const DD dd;
    // Here h runs from -1 to 5, and the added 1 makes the sum positive. For magenta h = -1, so the
    // sum is 0.8333 and the hue byte is 212.
    const auto x = hn::Add(hn::Div(d, hn::Set(dd, 6.0)), hn::Set(dd, 1.0));
    return hn::DemoteTo(hn::Full64<float>(), hn::Sub(x, hn::Floor(x)));
  });
}

// Hue and saturation bytes of pixels 4q to 4q + 3. Of the three quotients
// (max − channel) / (max − min) the maximum's is 0 and the minimum's is 1,
// so every hue sum is a constant and the middle channel's quotient m: red
// the maximum gives m − 1 or 1 − m, green 3 − m or 1 + m, blue 5 − m or
// 3 + m. Each is one rounding of an exact value, as the double-precision
// sums of the reference are.
template <int Q>
void hue_sat_quarter(V8 r8, V8 g8, V8 b8, V8 max8, V8 min8, VI& hue, VI& sat) {
  const DF d;
  const VF r = quarter<Q>(r8), g = quarter<Q>(g8), b = quarter<Q>(b8);
  const VF mx = quarter<Q>(max8), mn = quarter<Q>(min8), cr = hn::Sub(mx, mn);
  // The middle channel is the sum of all three less the maximum and the minimum. These are whole
  // numbers up to 765, so nothing is rounded. For (200, 100, 50) that leaves 100, and m = (200 -
  // 100) / 150 = 0.667.
  const VF middle = hn::Sub(hn::Sub(hn::Add(hn::Add(r, g), b), mx), mn);
  const VF m = hn::Div(hn::Sub(mx, middle), cr);
  const auto k = [&](float v) { return hn::Set(d, v); };
  const auto g_min = hn::Eq(g, mn);
  // Which channel is the minimum decides the sign. With red the maximum and blue the minimum, as
  // in (200, 100, 50), h = 1 - 0.667 = 0.333, and the hue byte is trunc(0.333 / 6 × 255) = 14.
  const VF from_r = hn::IfThenElse(g_min, hn::Sub(m, k(1.0f)), hn::Sub(k(1.0f), m));
  const VF from_g = hn::IfThenElse(hn::Eq(r, mn), hn::Sub(k(3.0f), m), hn::Add(k(1.0f), m));
  const VF from_b = hn::IfThenElse(g_min, hn::Sub(k(5.0f), m), hn::Add(k(3.0f), m));
  // Red is tested before green, and blue takes what is left, so a pixel with two equal maxima goes
  // to the earlier channel.
  const VF h = hn::IfThenElse(hn::Eq(r, mx), from_r, hn::IfThenElse(hn::Eq(g, mx), from_g, from_b));
  // A grey pixel has max = min, which makes m a 0 / 0. The mask forces hue and saturation to 0
  // there. Black is covered as well, since max = 0 also means max = min, so the division by mx
  // below needs no test of its own.
  const auto flat = hn::RebindMask(DI(), hn::Eq(cr, hn::Zero(d)));
  hue = hn::IfThenZeroElse(flat, unit_byte(hue_fraction(h)));
  // For (200, 100, 50) this is 150 / 200 = 0.75, and 191.25 truncates to 191.
  sat = hn::IfThenZeroElse(flat, unit_byte(hn::Div(cr, mx)));
}

// Four lanes of 0..255 per quarter back into 16 bytes in pixel order.
V8 pack_quarters(VI q0, VI q1, VI q2, VI q3) {
  // The values are already within 0..255, so both narrowing steps lose nothing. Combine wants the
  // later quarter first.
  const hn::Full64<std::uint16_t> dh;
  const planes::D16 d16;
  const auto lo = hn::Combine(d16, hn::DemoteTo(dh, q1), hn::DemoteTo(dh, q0));
  const auto hi = hn::Combine(d16, hn::DemoteTo(dh, q3), hn::DemoteTo(dh, q2));
  return planes::narrow(lo, hi);
}

// The value plane is the maximum itself. The fourth source plane is not read, so any alpha is
// dropped.
void hsv_planes(const V8 (&v)[4], V8 (&o)[4]) {
  const V8 mx = hn::Max(hn::Max(v[0], v[1]), v[2]), mn = hn::Min(hn::Min(v[0], v[1]), v[2]);
  VI h[4], s[4];
  hue_sat_quarter<0>(v[0], v[1], v[2], mx, mn, h[0], s[0]);
  hue_sat_quarter<1>(v[0], v[1], v[2], mx, mn, h[1], s[1]);
  hue_sat_quarter<2>(v[0], v[1], v[2], mx, mn, h[2], s[2]);
  hue_sat_quarter<3>(v[0], v[1], v[2], mx, mn, h[3], s[3]);
  o[0] = pack_quarters(h[0], h[1], h[2], h[3]);
  o[1] = pack_quarters(s[0], s[1], s[2], s[3]);
  o[2] = mx;
}

// ---- "I" and "F": one 32-bit value per pixel, little-endian ----

template <int Q>
VI quarter_int(V8 v) {
  return hn::PromoteTo(DI(), hn::LowerHalf(hn::LowerHalf(hn::ShiftRightBytes<4 * Q>(planes::D8(), v))));
}

// Stores 16 pixels' values from four quarter vectors.
template <class Quarter>
void store_quarters(std::uint8_t* q, Quarter f) {
  // f is called with the quarter as its template argument, because the byte shift inside needs a
  // compile-time count. The four stores cover 64 bytes, one 32-bit value for each of 16 pixels.
  const planes::D8 d8;
  hn::StoreU(hn::BitCast(d8, f.template operator()<0>()), d8, q);
  hn::StoreU(hn::BitCast(d8, f.template operator()<1>()), d8, q + 16);
  hn::StoreU(hn::BitCast(d8, f.template operator()<2>()), d8, q + 32);
  hn::StoreU(hn::BitCast(d8, f.template operator()<3>()), d8, q + 48);
}

template <unsigned A>
void scalar32_run(const std::uint8_t* s, std::uint8_t* o, std::size_t n, bool as_float) {
  planes::run<A, 4>(s, o, n, [as_float](const std::uint8_t* p, std::uint8_t* q) {
    V8 v[4];
    planes::load<A>(p, v);
    // Colour to "I" goes through the whole grey byte, while colour to "F" skips this branch and
    // keeps its fraction: pure red gives 76245 / 1000 = 76.245.
    if (!as_float || A < 3) {
      // The grey byte (L itself from a grey source; L is also exact as a float).
      const V8 g = A < 3 ? v[0] : planes::grey(v[0], v[1], v[2]);
      store_quarters(q, [&]<int Q>() {
        const VI x = quarter_int<Q>(g);
        // The float's bits travel as integer lanes, so both targets share one store.
        if (as_float) return hn::BitCast(DI(), hn::ConvertTo(DF(), x));
        return x;
      });
      return;
    }
    // (299 R + 587 G + 114 B) / 1000, one single-precision division.
    store_quarters(q, [&]<int Q>() {
      const DI di;
      // The weights add up to 1000, so the sum is at most 255000. That is below 2^24 and becomes a
      // float exactly, which leaves the division as the one rounding.
      const VI sum = hn::Add(hn::Add(hn::Mul(quarter_int<Q>(v[0]), hn::Set(di, 299)),
                                     hn::Mul(quarter_int<Q>(v[1]), hn::Set(di, 587))),
                             hn::Mul(quarter_int<Q>(v[2]), hn::Set(di, 114)));
      return hn::BitCast(di, hn::Div(hn::ConvertTo(DF(), sum), hn::Set(DF(), 1000.0f)));
    });
  });
}

void scalar32_rows(unsigned a, const std::uint8_t* s, std::uint8_t* o, std::size_t n, bool as_float) {
  switch (a) {
    case 1: return scalar32_run<1>(s, o, n, as_float);
    case 2: return scalar32_run<2>(s, o, n, as_float);
    case 3: return scalar32_run<3>(s, o, n, as_float);
    default: return scalar32_run<4>(s, o, n, as_float);
  }
}

// ---- the layout block ----

struct BlockPattern {
  // For each output byte, the number of the source byte it copies. Entries past k × c stay 0 and
  // so yield copies of source byte 0, which callers must not count as pixels.
  std::array<std::uint8_t, 16> index{};
  bool alpha_fill = false;  // source byte 15 reads as 255
  // Pixels a step, source channels and target channels.
  unsigned k = 0, a = 0, c = 0;
};

std::optional<BlockPattern> block_pattern(const NativeConvertLayout& l, unsigned k) {
  const unsigned a = static_cast<unsigned>(l.source_channels), c = static_cast<unsigned>(l.target_channels);
  // Both sides of a step must fit in one 16-byte vector.
  if (a < 1 || a > 4 || c < 1 || c > 4 || k * a > 16 || k * c > 16) return std::nullopt;
  BlockPattern p;
  p.k = k, p.a = a, p.c = c;
  // The target has an alpha that the source can't supply. Byte 15 is free to carry the 255: one-
  // and three-channel sources don't reach it, and in a full RGBX block it is the last pixel's
  // unused fourth byte.
  p.alpha_fill = (l.source_grey && a == 1 && (c == 2 || c == 4)) || (!l.source_grey && a == 3 && c == 4) ||
                 (l.source_rgbx && c == 4);
  for (unsigned px = 0; px < k; ++px) {
    for (unsigned j = 0; j < c; ++j) {
      unsigned e;
      if (l.source_grey) {
        const bool alpha = (c == 2 && j == 1) || (c == 4 && j == 3);
        // The alpha position takes the source's alpha when there is one and the constant in byte
        // 15 otherwise. Four "L" pixels to RGBA give 0 0 0 15, 1 1 1 15, 2 2 2 15, 3 3 3 15.
        e = !alpha ? px * a : a == 2 ? px * a + 1 : 15;
      } else if (a == 3 || l.source_rgbx) {
        // RGB to RGBA gives 0 1 2 15, 3 4 5 15 and so on. For RGBX the step is 4 bytes, so the
        // fourth byte is passed over.
        e = j < 3 ? px * a + j : 15;
      } else {
        e = j < 3 ? 4 * px + j : 4 * px + 3;
      }
      p.index[px * c + j] = static_cast<std::uint8_t>(e);
    }
  }
  return p;
}

// The block of 16 source bytes in s (only the first k × a count) through p.
V8 apply_pattern(V8 s, const BlockPattern& p, V8 index) {
  const planes::D8 d;
  // The 255 must be in place before the lookup, because the index refers to it as an ordinary
  // source byte.
  if (p.alpha_fill) s = hn::IfThenElse(hn::FirstN(d, 15), s, all_ones());
  return hn::TableLookupBytes(s, index);
}

void layout_block_rows(const std::uint8_t* s, std::uint8_t* o, std::size_t n, const BlockPattern& p) {
  const planes::D8 d;
  const V8 index = hn::LoadU(d, p.index.data());
  // A step may advance by fewer than 16 bytes even though 16 are loaded and stored. RGBA to RGB
  // reads 16 and advances the output by 12; the 4 surplus bytes are overwritten by the next step.
  const std::size_t in = p.k * p.a, out = p.k * p.c, total_in = n * p.a, total_out = n * p.c;
  std::size_t si = 0, oi = 0;
  // Whole 16-byte loads and stores while both stay inside the buffers.
  for (; si + 16 <= total_in && oi + 16 <= total_out; si += in, oi += out)
    hn::StoreU(apply_pattern(hn::LoadU(d, s + si), p, index), d, o + oi);
  // Finishes through local blocks, so nothing outside the buffers is touched. Five RGB pixels to
  // RGBA have 15 source bytes, too few for a whole load, so this loop runs twice: 12 bytes in and
  // 16 out, then 3 in and 4 out. Both counts advance by k pixels, so si is still inside the source
  // whenever oi is inside the output.
  for (; oi < total_out; si += in, oi += out) {
    alignas(16) std::uint8_t src[16] = {}, dst[16];
    std::memcpy(src, s + si, std::min(in, total_in - si));
    hn::Store(apply_pattern(hn::Load(d, src), p, index), d, dst);
    std::memcpy(o + oi, dst, std::min(out, total_out - oi));
  }
}

// ---- the 16-bit grey adapter kernel ----

// min(v, 255) of 16 samples.
V8 clamp16(const std::uint8_t* p) {
  // Samples saturate and are not scaled: 40 stays 40, and 300 becomes 255. Reads 32 bytes.
  const planes::D16 d16;
  const planes::D8 d8;
  const auto top = hn::Set(d16, 255);
  return planes::narrow(hn::Min(hn::BitCast(d16, hn::LoadU(d8, p)), top),
                        hn::Min(hn::BitCast(d16, hn::LoadU(d8, p + 16)), top));
}

template <unsigned C, class F>
void luma16_run(const std::uint8_t* s, std::uint8_t* o, std::size_t n, F f) {
  // The source counts as two channels because a sample is two bytes, so n is still a number of
  // pixels.
  planes::run<2, C>(s, o, n, [&](const std::uint8_t* p, std::uint8_t* q) {
    V8 v[4];
    f(clamp16(p), v);
    planes::store<C>(v, q);
  });
}

void luma16_rows(Mode target, const std::uint8_t* s, std::uint8_t* o, std::size_t n) {
  const V8 ones = all_ones();
  switch (target) {
    case Mode::L: return luma16_run<1>(s, o, n, [](V8 c, V8 (&v)[4]) { v[0] = c; });
    case Mode::LA: return luma16_run<2>(s, o, n, [&](V8 c, V8 (&v)[4]) { v[0] = c, v[1] = ones; });
    case Mode::RGB: return luma16_run<3>(s, o, n, [](V8 c, V8 (&v)[4]) { v[0] = v[1] = v[2] = c; });
    // Reached for RGBA; callers have tested the target with luma16_target.
    default:
      return luma16_run<4>(s, o, n, [&](V8 c, V8 (&v)[4]) { v[0] = v[1] = v[2] = c, v[3] = ones; });
  }
}

// ---- adapter helpers ----

// The refusal every declined image gets.
Result<DynamicImage> refused() { return fail(refusal("Convert")); }

Result<DynamicImage> publish(const DynamicImage& image, Converted converted, std::uint64_t channels,
                             bool with_tail) {
  // An error is passed on as it is, while an empty optional becomes the ordinary refusal.
  // Telemetry is recorded after both tests, so a declined image leaves no vector path or step
  // counts from here.
  if (!converted) return fail(converted.error());
  if (!*converted) return refused();
  auto& out = **converted;
  record_pipeline_operation_vector_blocks(out.vector_blocks);
  if (with_tail) record_pipeline_operation_scalar_tail(out.scalar_tail);
  record_pipeline_operation_path(PATH_VECTOR);
  return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out.bytes),
                                                    channels, false);
}

// Doesn't test the image itself: simd_convert has already checked variant and length. The
// conversion works in 16-bit halves and is narrowed to bytes at the end.
Converted cmyk_to_rgb_bytes(const DynamicImage& image) {
  const std::uint64_t n = pixel_count(image);
  return convert_into(n, 3, ceil_div(n, 16), [&](std::uint8_t* o, std::size_t count) {
    planes::map<4, 3>(image.as_bytes().data(), o, count, [](const V8 (&v)[4], V8 (&c)[4]) {
      planes::V16 lo[3], hi[3];
      planes::cmyk_rgb16(v, lo, hi);
      for (int j = 0; j < 3; ++j) c[j] = planes::narrow(lo[j], hi[j]);
    });
  });
}

Converted luma16_bytes(const DynamicImage& image, Mode target) {
  const std::uint64_t n = pixel_count(image);
  // The target's channel count is used without a test, so the target must be one that
  // luma16_target accepts.
  return convert_into(n, *target_channels(target), ceil_div(n, 8), [&](std::uint8_t* o, std::size_t count) {
    luma16_rows(target, image.as_bytes().data(), o, count);
  });
}

}  // namespace

// Describes the pair without looking at the byte length or at a matrix;
// native_convert_supported_for_image adds those tests.
std::optional<NativeConvertLayout> native_convert_layout(V v, Mode target, const ModeText& mode) {
  const std::optional<Mode> m = mode;
  const std::optional<std::uint64_t> channels = target_channels(target);
  if (!channels || (target == Mode::L && m == Mode::RGBa)) return std::nullopt;
  const auto a = native_byte_layout(v, mode);
  if (!a) return std::nullopt;
  NativeConvertLayout l;
  l.source_channels = *a;
  l.target_channels = *channels;
  // One or two channels mean grey, without or with alpha; three or four mean colour.
  l.source_grey = *a < 3;
  // The fourth byte of RGBX is padding. Kernels must know this, or they would copy it as alpha.
  l.source_rgbx = m == Mode::RGBX;
  l.target_grey = target == Mode::L || target == Mode::LA;
  l.target_cmyk = target == Mode::CMYK;
  l.target_hsv = target == Mode::HSV;
  l.target_ycbcr = target == Mode::YCbCr;
  l.target_i = target == Mode::I;
  l.target_f = target == Mode::F;
  return l;
}

bool native_convert_supported_for_image(const DynamicImage& image, Mode target,
                                        const SharedDoubles& matrix, const ModeText& mode) {
  if (matrix) return false;
  const std::uint64_t n = pixel_count(image);
  // This pair is settled here and never reaches the layout test, just as simd_convert sends it to
  // its own kernel.
  if (target == Mode::RGB && mode == Mode::CMYK)
    return image.variant() == V::ImageRgba8 && n < PIXEL_LIMIT && holds(image, n, 4);
  // 16-bit grey goes to "L", "LA", "RGB" and "RGBA". (To "CMYK" the CPU's
  // entry inks the three colours, where the conversion front, which never
  // records that pair, inks K; it stays on the CPU.)
  // The sample count is tested here as in the adapter, so that routing never
  // sends it an image it refuses.
  if (luma16_mode(mode) && luma16_target(target) && image.variant() == V::ImageLuma16)
    return holds(image, n, 2);
  const auto l = native_convert_layout(image.variant(), target, mode);
  // "LA" to "LA" is the CPU's grey with alpha 255, not a copy; that pair
  // stays there (the conversion front never records it: it copies).
  if (l && target == Mode::LA && l->source_channels == 2) return false;
  // Also true for an empty image whose buffer is empty, which simd_convert answers without running
  // a kernel.
  return l && holds(image, n, l->source_channels);
}

// Runs one step of the shuffle on its own. It reads just k × a bytes from src and pads the rest
// with zeros. In the result the first k × c bytes are pixels; the others repeat source byte 0.
// None when k pixels don't fit in 16 bytes on either side.
std::optional<std::array<std::uint8_t, 16>> native_convert_layout_block(const std::uint8_t* src,
                                                                        const NativeConvertLayout& layout,
                                                                        unsigned k) {
  const auto p = block_pattern(layout, k);
  if (!p) return std::nullopt;
  const planes::D8 d;
  alignas(16) std::uint8_t buf[16] = {};
  std::memcpy(buf, src, p->k * p->a);
  std::array<std::uint8_t, 16> out;
  hn::StoreU(apply_pattern(hn::Load(d, buf), *p, hn::LoadU(d, p->index.data())), d, out.data());
  return out;
}

Converted native_rgb_to_rgba_bytes(const DynamicImage& image) {
  const std::uint64_t n = pixel_count(image);
  if (image.variant() != V::ImageRgb8 || n >= PIXEL_LIMIT || !holds(image, n, 3)) return std::nullopt;
  auto r = convert_into(n, 4, n / 4, [&](std::uint8_t* o, std::size_t count) {
    planes::map<3, 4>(image.as_bytes().data(), o, count, [](const V8 (&v)[4], V8 (&c)[4]) {
      c[0] = v[0], c[1] = v[1], c[2] = v[2], c[3] = all_ones();
    });
  });
  // The kernel converts all pixels; this split is for the report. 10 pixels are reported as 2
  // blocks and a tail of 2.
  if (r && *r) (*r)->scalar_tail = n % 4;
  return r;
}

Converted native_luma_to_rgba_bytes(const DynamicImage& image) {
  const std::uint64_t n = pixel_count(image);
  // The sample is copied into all three colours and the alpha is always 255.
  if (image.variant() != V::ImageLuma8 || !holds(image, n, 1)) return std::nullopt;
  return convert_into(n, 4, ceil_div(n, 16), [&](std::uint8_t* o, std::size_t count) {
    planes::map<1, 4>(image.as_bytes().data(), o, count, [](const V8 (&v)[4], V8 (&c)[4]) {
      c[0] = c[1] = c[2] = v[0], c[3] = all_ones();
    });
  });
}

Converted native_luma_alpha_to_rgba_bytes(const DynamicImage& image) {
  const std::uint64_t n = pixel_count(image);
  if (image.variant() != V::ImageLumaA8 || n >= PIXEL_LIMIT || !holds(image, n, 2)) return std::nullopt;
  return convert_into(n, 4, ceil_div(n, 4), [&](std::uint8_t* o, std::size_t count) {
    planes::map<2, 4>(image.as_bytes().data(), o, count, [](const V8 (&v)[4], V8 (&c)[4]) {
      // Unlike the "L" kernel above, the alpha comes from the source.
      c[0] = c[1] = c[2] = v[0], c[3] = v[1];
    });
  });
}

Converted native_rgba_to_la_bytes(const DynamicImage& image) {
  const std::uint64_t n = pixel_count(image);
  if (image.variant() != V::ImageRgba8 || n >= PIXEL_LIMIT || !holds(image, n, 4)) return std::nullopt;
  return convert_into(n, 2, ceil_div(n, 8), [&](std::uint8_t* o, std::size_t count) {
    planes::map<4, 2>(image.as_bytes().data(), o, count, [](const V8 (&v)[4], V8 (&c)[4]) {
      // The alpha passes through unchanged, and the colours are not weighted by it.
      c[0] = planes::grey(v[0], v[1], v[2]), c[1] = v[3];
    });
  });
}

// The order of the branches matters. CMYK has four channels like RGBA, so it must be taken before
// the branches that go by channel count, and the shuffle at the end takes the pairs that need no
// arithmetic. The length is checked first because the kernels read n × a bytes without further
// tests.
Converted native_convert_bytes(const DynamicImage& image, const NativeConvertLayout& l) {
  const std::uint64_t n = pixel_count(image);
  if (n >= PIXEL_LIMIT || !holds(image, n, l.source_channels)) return std::nullopt;
  const unsigned a = static_cast<unsigned>(l.source_channels);
  const std::uint64_t c = l.target_channels;
  const std::uint8_t* s = image.as_bytes().data();
  const V8 zero = hn::Zero(planes::D8());
  if (l.target_cmyk) {
    return convert_into(n, 4, ceil_div(n, 4), [&](std::uint8_t* o, std::size_t count) {
      map_from<4>(a, s, o, count, [&](const V8 (&v)[4], V8 (&k)[4]) {
        // Grey is inked in K alone: 200 gives 0, 0, 0, 55. Colour is inverted channel by channel
        // with K at 0: (255, 128, 0) gives 0, 127, 255, 0. A source alpha is dropped in both
        // cases.
        if (a < 3) k[0] = k[1] = k[2] = zero, k[3] = hn::Not(v[0]);
        else k[0] = hn::Not(v[0]), k[1] = hn::Not(v[1]), k[2] = hn::Not(v[2]), k[3] = zero;
      });
    });
  }
  if (l.target_hsv) {
    if (c != 3) return std::nullopt;
    return convert_into(n, 3, ceil_div(n, 8), [&](std::uint8_t* o, std::size_t count) {
      map_from<3>(a, s, o, count, [&](const V8 (&v)[4], V8 (&h)[4]) {
        // Grey has neither hue nor saturation, so its byte becomes the value directly.
        if (a < 3) h[0] = h[1] = zero, h[2] = v[0];
        else hsv_planes(v, h);
      });
    });
  }
  if (l.target_ycbcr) {
    if (c != 3) return std::nullopt;
    return convert_into(n, 3, ceil_div(n, 8),
                        [&](std::uint8_t* o, std::size_t count) { native_ycbcr_rows(s, o, count, a); });
  }
  if (l.source_grey && a == 1 && c == 3) {
    if (image.variant() != V::ImageLuma8) return std::nullopt;
    return convert_into(n, 3, ceil_div(n, 16), [&](std::uint8_t* o, std::size_t count) {
      planes::map<1, 3>(s, o, count, [](const V8 (&v)[4], V8 (&t)[4]) { t[0] = t[1] = t[2] = v[0]; });
    });
  }
  // The "I" and "F" targets are kept out because their four bytes hold one number, not four
  // channels.
  if (l.source_grey && c == 4 && !l.target_i && !l.target_f) {
    return a == 1 ? native_luma_to_rgba_bytes(image) : native_luma_alpha_to_rgba_bytes(image);
  }
  // RGBX is left out because its fourth byte is no alpha; it takes the grey branch below, which
  // writes 255.
  if (!l.source_grey && a == 4 && c == 2 && !l.source_rgbx) return native_rgba_to_la_bytes(image);
  if (l.target_i || l.target_f) {
    return convert_into(n, 4, ceil_div(n, 8), [&](std::uint8_t* o, std::size_t count) {
      scalar32_rows(a, s, o, count, l.target_f);
    });
  }
  if (!l.source_grey && l.target_grey) {
    // Grey, and for "LA" the source's alpha or 255.
    const bool keep_alpha = a == 4 && !l.source_rgbx;
    return convert_into(n, c, ceil_div(n, 8), [&](std::uint8_t* o, std::size_t count) {
      // "L" through the colour subsystem's 128-bit grey rows (the same bytes).
      if (c == 1 && a == 3) return color::rows::grey_rgb(s, o, count, 32768, color::rows::Path::Vector128);
      if (c == 1) return color::rows::grey_rgba(s, o, count, 32768, color::rows::Path::Vector128);
      // Only "LA" gets this far, so the output has two channels.
      map_from<2>(a, s, o, count, [&](const V8 (&v)[4], V8 (&g)[4]) {
        g[0] = planes::grey(v[0], v[1], v[2]);
        g[1] = keep_alpha ? v[3] : all_ones();
      });
    });
  }
  // The most whole pixels that fit on the wider side: RGB to RGBA gives 16 / 4 = 4, RGB to RGB 16
  // / 3 = 5.
  const unsigned k = 16 / static_cast<unsigned>(std::max<std::uint64_t>(a, c));
  const auto pattern = block_pattern(l, k);
  if (!pattern) return std::nullopt;
  return convert_into(n, c, ceil_div(n, k),
                      [&](std::uint8_t* o, std::size_t count) { layout_block_rows(s, o, count, *pattern); });
}

Result<DynamicImage> simd_convert(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto* rec = op.get_if<op::Convert>();
  if (rec == nullptr) return fail(ZudError::value("expected Convert op"));
  const Mode target = rec->target;
  // With no pixels there is nothing for a kernel to do, but the pair must still be one that is
  // taken, so an empty image is refused on the same terms as a full one. Passing that test also
  // means the target has a channel count to read below.
  if (image.width() == 0 || image.height() == 0) {
    if (!native_convert_supported_for_image(image, target, rec->matrix, mode)) return refused();
    record_pipeline_operation_path(PATH_SCALAR_CONTROL);
    return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), {},
                                                      *target_channels(target), true);
  }
  // Tested before the layout, because the general path has no branch that turns inks into colours.
  if (mode == Mode::CMYK && target == Mode::RGB) {
    if (!native_convert_supported_for_image(image, target, rec->matrix, mode)) return refused();
    return publish(image, cmyk_to_rgb_bytes(image), 3, false);
  }
  if (!rec->matrix && luma16_mode(mode) && luma16_target(target) && image.variant() == V::ImageLuma16 &&
      holds(image, pixel_count(image), 2))
    return publish(image, luma16_bytes(image, target), *target_channels(target), false);
  const auto layout = native_convert_layout(image.variant(), target, mode);
  // A layout alone is not enough: a matrix, an "LA" to "LA" pair or a wrong byte length is refused
  // by the second test.
  if (!layout || !native_convert_supported_for_image(image, target, rec->matrix, mode)) return refused();
  Converted out = std::nullopt;
  // Plain RGB to "L" and to RGBA have dedicated kernels with their own step counts. Other pairs go
  // by the layout.
  if (image.variant() == V::ImageRgb8 && no_mode_or_in(mode, {Mode::RGB}) && target == Mode::L)
    out = native_grayscale_bytes(image, 3);
  else if (image.variant() == V::ImageRgb8 && no_mode_or_in(mode, {Mode::RGB}) && target == Mode::RGBA)
    out = native_rgb_to_rgba_bytes(image);
  else
    out = native_convert_bytes(image, *layout);
  return publish(image, std::move(out), layout->target_channels, true);
}

// Checks the image and hands it to the colour subsystem. No vector kernel from this namespace is
// involved, so the path is recorded as scalar control.
Result<DynamicImage> simd_convert_lab(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  if (!op.is<op::ConvertLab>()) return fail(ZudError::value("expected ConvertLab op"));
  if (image.variant() != V::ImageRgb8 || !no_mode_or_in(mode, {Mode::RGB}))
    return fail(refusal("ConvertLab"));
  record_pipeline_operation_path(PATH_SCALAR_CONTROL);
  return quarne::lab::convert_rgb_image(image);
}

namespace {

// Asks the same function as simd_convert, so the two can't disagree about an image.
bool convert_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto* c = op.get_if<op::Convert>();
  return native_convert_supported_for_image(image, c->target, c->matrix, mode);
}

// Answers from kind and mode before the pixels exist. Its refusals repeat those of the image rule,
// so a change to one belongs in the other too.
bool convert_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const std::optional<Mode> m = mode;
  const auto& o = *op.get_if<op::Convert>();
  if (o.matrix) return false;
  // The same bound as PIXEL_LIMIT.
  if (o.target == Mode::RGB && m == Mode::CMYK && s.kind == 3)
    return s.pixels() < (std::uint64_t{1} << 62);
  // As the per-image rule: 16-bit grey to "L", "LA", "RGB" or "RGBA"; "LA"
  // to "LA" stays on the CPU.
  if (mode && is_luma16_mode(mode) && s.kind == 4 && luma16_target(o.target)) return true;
  if (o.target == Mode::L && m == Mode::RGBa) return false;
  // Drops "P", "1" and the other targets that have no channel count here.
  if (!target_channels(o.target)) return false;
  if (o.target == Mode::LA && shape_native_byte_channels(s.kind, mode) == std::uint8_t{2})
    return false;
  if ((o.target == Mode::YCbCr || o.target == Mode::HSV) && m == Mode::RGBX &&
      s.kind == 3)
    return true;
  return shape_native_byte_channels(s.kind, mode).has_value();
}

// Width and height carry over. Kinds 0 to 3 stand for one to four bytes a pixel.
std::optional<SimdShape> convert_after(const SimdShape& s, const PipelineOp& op) {
  SimdShape n = s;
  switch (op.get_if<op::Convert>()->target) {
    case Mode::RGB:
    case Mode::YCbCr:
    case Mode::HSV: n.kind = 2; break;
    case Mode::L: n.kind = 0; break;
    case Mode::LA: n.kind = 1; break;
    case Mode::RGBA:
    case Mode::CMYK: n.kind = 3; break;
    // "I" and "F" end up here: their pixels are 32-bit values, which byte kernels later in a chain
    // must not take for channels.
    default: n.kind = SHAPE_KIND_OTHER; break;
  }
  return n;
}

bool lab_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  return image.variant() == V::ImageRgb8 && no_mode_or_in(mode, {Mode::RGB}) &&
         exact_length_for(image, 3);
}

// As lab_image_rule, but without the byte length, which a shape doesn't carry.
bool lab_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText& mode) {
  return s.kind == 2 && no_mode_or_in(mode, {Mode::RGB});
}

constexpr SimdOp ROWS[] = {
    {.kind = OpKind::Convert,
     .run = simd_convert,
     .image_rule = convert_image_rule,
     .shape_rule = convert_shape_rule,
     .after = convert_after},
    {.kind = OpKind::ConvertLab,
     .run = simd_convert_lab,
     .image_rule = lab_image_rule,
     .shape_rule = lab_shape_rule,
     .after = to_rgb_kind},
};

}  // namespace

// The rows are constant and of static storage, so the span may be kept.
std::span<const SimdOp> convert_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
