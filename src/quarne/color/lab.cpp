#include "quarne/color/lab.h"

#include <bit>
#include <cstring>

#include <immintrin.h>

#include "common/lazy.h"
#include "common/no_destructor.h"
#include "quarne/color/kernel_support.h"
#include "quarne/parallel.h"

namespace quarne::lab {

static_assert(std::endian::native == std::endian::little,
              "the grid is read as little-endian bytes");

namespace {

// One axis of the grid with its vertex stride folded in.
struct Axis {
  std::uint32_t offset;  // stride · grid index
  std::uint32_t step;    // stride, or 0 on the top vertex
  std::int64_t fraction;
};
constexpr std::array<Axis, 256> axis_table(std::uint32_t stride) {
  std::array<Axis, 256> a{};
  for (std::uint64_t x = 0; x < 256; ++x) {
    const AxisEntry e = axis_entry(x);
    a[x] = {static_cast<std::uint32_t>(stride * e.index),
            static_cast<std::uint32_t>(stride * e.step), static_cast<std::int64_t>(e.fraction)};
  }
  return a;
}
constexpr auto AXIS_R = axis_table(1089);
constexpr auto AXIS_G = axis_table(33);
constexpr auto AXIS_B = axis_table(1);

// Pixels per work item of the row bands.
constexpr std::size_t BAND_PIXELS = 16384;

// Vertex v of the word table as one value: L | a << 16 | b << 32.
inline std::uint64_t vertex(const std::uint32_t* words, std::uint32_t v) {
  std::uint64_t w;
  std::memcpy(&w, words + 2 * v, 8);
  return w;
}

void lab_pixel(const std::uint32_t* words, const std::uint8_t* p, std::uint8_t* out) {
  const Axis& r = AXIS_R[p[0]];
  const Axis& g = AXIS_G[p[1]];
  const Axis& b = AXIS_B[p[2]];
  // The tetrahedron walks the axes by falling fraction. The axis with the
  // largest fraction goes first and the one with the smallest last; how ties
  // are ordered cannot change the result, since a tied pair's middle vertex
  // is weighted by the difference of their equal fractions.
  const bool r_first = r.fraction >= g.fraction && r.fraction >= b.fraction;
  const bool g_first = !r_first && g.fraction >= b.fraction;
  const bool b_last = b.fraction <= g.fraction && b.fraction <= r.fraction;
  const bool g_last = !b_last && g.fraction <= r.fraction;
  const std::uint32_t s1 = r_first ? r.step : g_first ? g.step : b.step;
  const std::int64_t f1 = r_first ? r.fraction : g_first ? g.fraction : b.fraction;
  const std::uint32_t s3 = b_last ? b.step : g_last ? g.step : r.step;
  const std::int64_t f3 = b_last ? b.fraction : g_last ? g.fraction : r.fraction;
  const std::uint32_t all = r.step + g.step + b.step;
  const std::int64_t f2 = r.fraction + g.fraction + b.fraction - f1 - f3;
  const std::uint32_t v0 = r.offset + g.offset + b.offset;
  const std::uint64_t w0 = vertex(words, v0), w1 = vertex(words, v0 + s1),
                      w2 = vertex(words, v0 + all - s3), w3 = vertex(words, v0 + all);
  for (unsigned ch = 0; ch < 3; ++ch) {
    const unsigned shift = 16 * ch;
    const auto c0 = static_cast<std::int64_t>((w0 >> shift) & 0xFFFF);
    const auto c1 = static_cast<std::int64_t>((w1 >> shift) & 0xFFFF);
    const auto c2 = static_cast<std::int64_t>((w2 >> shift) & 0xFFFF);
    const auto c3 = static_cast<std::int64_t>((w3 >> shift) & 0xFFFF);
    const std::int64_t x = (c1 - c0) * f1 + (c2 - c1) * f2 + (c3 - c2) * f3 + 32769;
    // >> on the signed values is the floor division the rounding needs.
    const auto o16 = static_cast<std::uint32_t>(c0 + ((x + (x >> 16)) >> 16));
    const auto o8 = static_cast<std::uint8_t>((o16 * 65281u + 8388608u) >> 24);
    out[ch] = ch == 0 ? o8 : static_cast<std::uint8_t>(o8 + 128);
  }
}

// axis_entry's division by 65535 as shifts, checked for every byte value.
constexpr std::uint64_t axis_position(std::uint64_t x) {
  const std::uint64_t s = x * 257 * 32, n = s + 32767;
  return s + ((n + (n >> 16) + 1) >> 16);
}
constexpr bool shifts_divide() {
  for (std::uint64_t x = 0; x < 256; ++x) {
    const AxisEntry e = axis_entry(x);
    if (axis_position(x) != (e.index << 16 | e.fraction)) return false;
  }
  return true;
}
static_assert(shifts_divide());

// axis_position of eight byte values, 32-bit lanes (it stays below 2^22).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i axis_positions(__m256i x) {
  const __m256i s = _mm256_mullo_epi32(x, _mm256_set1_epi32(257 * 32));
  const __m256i n = _mm256_add_epi32(s, _mm256_set1_epi32(32767));
  const __m256i q = _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_add_epi32(n, _mm256_srli_epi32(n, 16)), _mm256_set1_epi32(1)), 16);
  return _mm256_add_epi32(s, q);
}

// ((x + (x >> 16)) >> 16) of lab_pixel for four 64-bit lanes (the 32769
// already added), with only logical shifts: x is offset by 2^36, which
// moves the result by 2^20 + 2^4, taken off again; low words hold it.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i round_down(__m256i x) {
  const __m256i y = _mm256_add_epi64(x, _mm256_set1_epi64x(std::int64_t{1} << 36));
  const __m256i t = _mm256_add_epi64(y, _mm256_srli_epi64(y, 16));
  return _mm256_sub_epi64(_mm256_srli_epi64(t, 16),
                          _mm256_set1_epi64x((std::int64_t{1} << 20) + 16));
}

// Four signed 32-bit lanes, low (hi = 0) or high half of v, as 64-bit lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i wide(__m256i v, bool hi) {
  return _mm256_cvtepi32_epi64(hi ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v));
}

// d1·f1 + d2·f2 + d3·f3 + 32769, rounded as lab_pixel does, for four lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i weigh_half(
    __m256i d1, __m256i d2, __m256i d3, __m256i f1, __m256i f2, __m256i f3, bool hi) {
  __m256i x = _mm256_add_epi64(_mm256_mul_epi32(wide(d1, hi), wide(f1, hi)),
                               _mm256_set1_epi64x(32769));
  x = _mm256_add_epi64(x, _mm256_mul_epi32(wide(d2, hi), wide(f2, hi)));
  x = _mm256_add_epi64(x, _mm256_mul_epi32(wide(d3, hi), wide(f3, hi)));
  return round_down(x);
}

// The byte lab_pixel makes of the vertex values c0..c3 and fractions
// f1..f3, eight lanes: the products in 64-bit lanes, four at a time.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i interpolate(
    __m256i c0, __m256i c1, __m256i c2, __m256i c3, __m256i f1, __m256i f2, __m256i f3) {
  const __m256i d1 = _mm256_sub_epi32(c1, c0), d2 = _mm256_sub_epi32(c2, c1),
                d3 = _mm256_sub_epi32(c3, c2);
  // Low words of the four results of each half, in order.
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i lo = _mm256_permutevar8x32_epi32(weigh_half(d1, d2, d3, f1, f2, f3, false), pick);
  const __m256i hi = _mm256_permutevar8x32_epi32(weigh_half(d1, d2, d3, f1, f2, f3, true), pick);
  const __m256i q = _mm256_permute2x128_si256(lo, hi, 0x20);
  // o16 = c0 + q wraps to 32 bits, then to a byte as lab_pixel rounds it.
  const __m256i o16 = _mm256_add_epi32(c0, q);
  return _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_mullo_epi32(o16, _mm256_set1_epi32(65281)),
                       _mm256_set1_epi32(8388608)),
      24);
}

// first ? a : second ? b : c, lane by lane, on whole-lane masks.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i choose(__m256i first, __m256i a,
                                                                  __m256i second, __m256i b,
                                                                  __m256i c) {
  return _mm256_blendv_epi8(_mm256_blendv_epi8(c, b, second), a, first);
}

// The vertex stride of an axis, or 0 where the byte is 255 (the top vertex).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i axis_steps(__m256i x, int stride) {
  return _mm256_andnot_si256(_mm256_cmpeq_epi32(x, _mm256_set1_epi32(255)),
                             _mm256_set1_epi32(stride));
}

// lab_pixel for eight pixels on 256-bit vectors: the same tetrahedron chosen
// by masks, the same vertices gathered, the same products and rounding.
[[gnu::target("avx2")]] void lab_eight(const std::uint32_t* words, const std::uint8_t* p,
                                       std::uint8_t* out) {
  // Bytes 0..15 and 8..23 of the eight pixels; each holds four pixels'
  // r, g, b at the offsets below, gathered as four-byte groups r, g, b.
  const __m128i front = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i back = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
  const __m128i lo = _mm_shuffle_epi8(front, _mm_setr_epi8(0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11,
                                                           -1, -1, -1, -1));
  const __m128i hi = _mm_shuffle_epi8(back, _mm_setr_epi8(4, 7, 10, 13, 5, 8, 11, 14, 6, 9, 12,
                                                          15, -1, -1, -1, -1));
  const __m128i rg = _mm_unpacklo_epi32(lo, hi), bx = _mm_unpackhi_epi32(lo, hi);
  const __m256i xr = _mm256_cvtepu8_epi32(rg);
  const __m256i xg = _mm256_cvtepu8_epi32(_mm_srli_si128(rg, 8));
  const __m256i xb = _mm256_cvtepu8_epi32(bx);
  const __m256i pr = axis_positions(xr), pg = axis_positions(xg), pb = axis_positions(xb);
  const __m256i frac = _mm256_set1_epi32(0xFFFF);
  const __m256i fr = _mm256_and_si256(pr, frac), fg = _mm256_and_si256(pg, frac),
                fb = _mm256_and_si256(pb, frac);
  const __m256i sr = axis_steps(xr, 1089), sg = axis_steps(xg, 33), sb = axis_steps(xb, 1);
  const __m256i v0 = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(pr, 16), _mm256_set1_epi32(1089)),
                       _mm256_mullo_epi32(_mm256_srli_epi32(pg, 16), _mm256_set1_epi32(33))),
      _mm256_srli_epi32(pb, 16));
  const __m256i ones = _mm256_set1_epi32(-1);
  const __m256i g_over_r = _mm256_cmpgt_epi32(fg, fr), b_over_r = _mm256_cmpgt_epi32(fb, fr),
                b_over_g = _mm256_cmpgt_epi32(fb, fg);
  // Masks as in lab_pixel: a >= b is !(b > a).
  const __m256i r_first = _mm256_xor_si256(_mm256_or_si256(g_over_r, b_over_r), ones);
  const __m256i g_first = _mm256_andnot_si256(_mm256_or_si256(r_first, b_over_g), ones);
  const __m256i b_last = _mm256_xor_si256(_mm256_or_si256(b_over_g, b_over_r), ones);
  const __m256i g_last = _mm256_andnot_si256(_mm256_or_si256(b_last, g_over_r), ones);
  const __m256i s1 = choose(r_first, sr, g_first, sg, sb);
  const __m256i f1 = choose(r_first, fr, g_first, fg, fb);
  const __m256i s3 = choose(b_last, sb, g_last, sg, sr);
  const __m256i f3 = choose(b_last, fb, g_last, fg, fr);
  const __m256i all = _mm256_add_epi32(_mm256_add_epi32(sr, sg), sb);
  const __m256i f2 = _mm256_sub_epi32(
      _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(fr, fg), fb), f1), f3);
  const __m256i v[4] = {v0, _mm256_add_epi32(v0, s1),
                        _mm256_add_epi32(v0, _mm256_sub_epi32(all, s3)),
                        _mm256_add_epi32(v0, all)};
  const auto* base = reinterpret_cast<const int*>(words);
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  __m256i c[3][4];
  for (int k = 0; k < 4; ++k) {
    const __m256i at = _mm256_add_epi32(v[k], v[k]);
    const __m256i la = _mm256_i32gather_epi32(base, at, 4);
    c[0][k] = _mm256_and_si256(la, low16);
    c[1][k] = _mm256_srli_epi32(la, 16);
    c[2][k] = _mm256_i32gather_epi32(base + 1, at, 4);
  }
  const __m256i l = interpolate(c[0][0], c[0][1], c[0][2], c[0][3], f1, f2, f3);
  const __m256i ab = interpolate(c[1][0], c[1][1], c[1][2], c[1][3], f1, f2, f3);
  const __m256i bb = interpolate(c[2][0], c[2][1], c[2][2], c[2][3], f1, f2, f3);
  // Every lane is at most 255, so packing keeps it. Each 128-bit half then
  // holds four pixels' L, a, b, b bytes; a and b move by 128 and the bytes
  // interleave into pixels.
  __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(l, ab), _mm256_packus_epi32(bb, bb));
  bytes = _mm256_xor_si256(bytes, _mm256_setr_epi32(0, -2139062144, -2139062144, 0, 0,
                                                     -2139062144, -2139062144, 0));
  bytes = _mm256_shuffle_epi8(bytes, _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1,
                                                      -1, -1, 0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11,
                                                      -1, -1, -1, -1));
  const __m128i second = _mm256_extracti128_si256(bytes, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), second);
  const auto last = static_cast<std::uint32_t>(_mm_extract_epi32(second, 2));
  std::memcpy(out + 20, &last, 4);
}

bool vector_pixels() {
  return __builtin_cpu_supports("avx2");
}

}  // namespace

std::span<const std::uint8_t> lut_bytes_le() {
  return {reinterpret_cast<const std::uint8_t*>(LUT), sizeof LUT};
}

Result<raster::ByteSamples> convert_rgb_bytes(std::span<const std::uint8_t> rgb,
                                                    std::uint64_t pixel_count) {
  std::uint64_t len = 0;
  if (__builtin_mul_overflow(pixel_count, std::uint64_t{3}, &len))
    return fail(ZudError::internal("LAB input size overflow"));
  if (rgb.size() != len)
    return fail(ZudError::internal("LAB conversion requires tightly packed RGB8 input"));
  // Every byte is written below: no zero fill.
  auto out = raster::uninit_bytes(static_cast<std::size_t>(len));
  if (!out) return out;
  const std::uint32_t* words = gpu_table_words::WORDS().data();
  const std::uint8_t* src = rgb.data();
  std::uint8_t* dst = out->data();
  parallel::for_each_band(static_cast<std::size_t>(pixel_count), BAND_PIXELS,
                          [&](std::size_t a, std::size_t b) {
                            std::size_t i = a;
                            if (vector_pixels())
                              for (; i + 8 <= b; i += 8) lab_eight(words, src + 3 * i, dst + 3 * i);
                            for (; i < b; ++i) lab_pixel(words, src + 3 * i, dst + 3 * i);
                          });
  return out;
}

Result<raster::DynamicImage> convert_rgb_image(const raster::DynamicImage& img) {
  std::optional<raster::Rgb8Buffer> scratch;
  auto src = color::detail::samples_as(img, scratch);
  if (!src) return fail(std::move(src.error()));
  const auto [w, h] = img.dimensions();
  const std::uint64_t n = std::uint64_t{w} * h;
  auto out = convert_rgb_bytes(*src, n);
  if (!out) return fail(std::move(out.error()));
  auto buf = raster::Rgb8Buffer::from_raw(w, h, std::move(*out));
  if (!buf) return fail(ZudError::internal("LAB output buffer shape mismatch"));
  return raster::DynamicImage(std::move(*buf));
}

// The GPU forms of the table are published on first use without a guard:
// only GPU batches need them, and they would double the table's memory.
namespace gpu_table_words {
const std::vector<std::uint32_t>& WORDS() {
  static constinit common::Lazy<const std::vector<std::uint32_t>> words;
  return words.get([] {
    auto w = std::make_unique<std::vector<std::uint32_t>>(WORD_COUNT);
    for (std::size_t v = 0; v < VERTEX_COUNT; ++v) {
      (*w)[2 * v] = std::uint32_t{LUT[3 * v]} | (std::uint32_t{LUT[3 * v + 1]} << 16);
      (*w)[2 * v + 1] = LUT[3 * v + 2];
    }
    return w;
  });
}
}  // namespace gpu_table_words

namespace gpu_table_image {
const std::shared_ptr<const raster::DynamicImage>& IMAGE() {
  static constinit common::Lazy<const std::shared_ptr<const raster::DynamicImage>> image;
  return image.get([] {
    const auto& words = gpu_table_words::WORDS();
    raster::ByteSamples bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    auto buf = raster::Rgba8Buffer::from_raw(static_cast<std::uint32_t>(words.size()), 1,
                                             std::move(bytes));
    return std::make_unique<const std::shared_ptr<const raster::DynamicImage>>(
        std::make_shared<const raster::DynamicImage>(std::move(*buf)));
  });
}
}  // namespace gpu_table_image

}  // namespace quarne::lab
