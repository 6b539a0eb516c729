#include "quarne/compute/pool_cpu/ops/kernel_filter.h"

#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/checked.h"
#include "quarne/color/kernel_support.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/ops/filter_source.h"
#include "quarne/parallel.h"

namespace quarne::compute::pool_cpu::ops::filter {

namespace {

// Largest float below 2^31: sums above it saturate an "I" result.
constexpr float I32_TOP = 2147483520.0f;

// Quotients k / scale, offset and start value of one kernel of side K.
template <int K>
struct Taps {
  std::array<float, K * K> kq{};
  float start = 0;  // offset + 0.5
};

// The row sums in their fixed order: the product of tap 1 first, then tap 0,
// then taps 2 .. K-1 fused in; rows added to the start value one by one.
// q(r, j) is the sample of kernel row r, column j as a float.
template <int K, class Q>
[[gnu::always_inline]] inline float kernel_sum(const float* kq, float start, Q q) {
  float acc = start;
  for (int r = 0; r < K; ++r) {
    const float* k = kq + K * r;
    float t = q(r, 1) * k[1];
    t = std::fmaf(q(r, 0), k[0], t);
    for (int j = 2; j < K; ++j) t = std::fmaf(q(r, j), k[j], t);
    acc += t;
  }
  return acc;
}

[[gnu::always_inline]] inline std::uint8_t to_byte(float acc) {
  if (!(acc > 0.0f)) return 0;
  if (acc >= 255.0f) return 255;
  return static_cast<std::uint8_t>(acc);
}

[[gnu::always_inline]] inline std::int32_t to_i32(float acc) {
  if (!(acc >= 0.0f)) return 0;  // NaN and negative sums
  if (acc > I32_TOP) return 2147483647;
  return static_cast<std::int32_t>(acc);
}

// Samples [i0, i1) of output row y (byte offsets within the row); the taps
// of sample i sit at i + (j - K/2)·c in rows y + K/2 - r.
template <int K>
[[gnu::always_inline]] inline void byte_span(const std::uint8_t* src, std::uint8_t* out_row,
                                             std::size_t y, std::size_t row_bytes, unsigned c,
                                             const Taps<K>& t, std::size_t i0, std::size_t i1) {
  constexpr int H = K / 2;
  const std::uint8_t* rows[K];
  for (int r = 0; r < K; ++r) rows[r] = src + (y + H - r) * row_bytes;
  for (std::size_t i = i0; i < i1; ++i) {
    out_row[i] = to_byte(kernel_sum<K>(t.kq.data(), t.start, [&](int r, int j) {
      return static_cast<float>(rows[r][i + (j - H) * static_cast<std::ptrdiff_t>(c)]);
    }));
  }
}

template <int K>
[[gnu::always_inline]] inline std::int32_t load_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

template <int K>
[[gnu::always_inline]] inline void i32_row(const std::uint8_t* src, std::uint8_t* out_row,
                                           std::size_t y, std::size_t w, const Taps<K>& t) {
  constexpr int H = K / 2;
  const std::size_t row_bytes = w * 4;
  const std::uint8_t* rows[K];
  for (int r = 0; r < K; ++r) rows[r] = src + (y + H - r) * row_bytes;
  // The window's converted values slide one column per pixel: col[j][r].
  float win[K][K];
  for (int j = 0; j < K - 1; ++j)
    for (int r = 0; r < K; ++r) win[j + 1][r] = static_cast<float>(load_i32<K>(rows[r] + j * 4));
  for (std::size_t x = H; x + H < w; ++x) {
    for (int j = 0; j < K - 1; ++j)
      for (int r = 0; r < K; ++r) win[j][r] = win[j + 1][r];
    for (int r = 0; r < K; ++r)
      win[K - 1][r] = static_cast<float>(load_i32<K>(rows[r] + (x + H) * 4));
    const std::int32_t v = to_i32(
        kernel_sum<K>(t.kq.data(), t.start, [&](int r, int j) { return win[j][r]; }));
    std::memcpy(out_row + x * 4, &v, 4);
  }
}

// ---- portable build: std::fmaf as the library gives it ----

template <int K>
void bytes_row_portable(const std::uint8_t* src, std::uint8_t* out_row, std::size_t y,
                        std::size_t w, unsigned c, const Taps<K>& t) {
  constexpr int H = K / 2;
  byte_span<K>(src, out_row, y, w * c, c, t, H * c, (w - H) * c);
}

template <int K>
void i32_row_portable(const std::uint8_t* src, std::uint8_t* out_row, std::size_t y,
                      std::size_t w, const Taps<K>& t) {
  i32_row<K>(src, out_row, y, w, t);
}

// ---- fused build: the same steps with the FMA instruction, eight samples
// at a time; max(acc, 0) takes the 0 for a NaN like the scalar rule ----

// Eight bytes as eight floats.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 load8(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

template <int K>
[[gnu::target("avx2,fma")]] void bytes_row_fused(const std::uint8_t* src, std::uint8_t* out_row,
                                                 std::size_t y, std::size_t w, unsigned c,
                                                 const Taps<K>& t) {
  constexpr int H = K / 2;
  const std::size_t row_bytes = w * c;
  const std::uint8_t* rows[K];
  for (int r = 0; r < K; ++r) rows[r] = src + (y + H - r) * row_bytes;
  __m256 k[K * K];
  for (int i = 0; i < K * K; ++i) k[i] = _mm256_set1_ps(t.kq[i]);
  const __m256 start = _mm256_set1_ps(t.start);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 top = _mm256_set1_ps(255.0f);
  const std::size_t end = (w - H) * c;
  std::size_t i = H * c;
  const std::ptrdiff_t sc = static_cast<std::ptrdiff_t>(c);
  for (; i + 8 <= end; i += 8) {
    __m256 acc = start;
    for (int r = 0; r < K; ++r) {
      const std::uint8_t* p = rows[r] + i;
      __m256 s = _mm256_mul_ps(load8(p + (1 - H) * sc), k[K * r + 1]);
      s = _mm256_fmadd_ps(load8(p - H * sc), k[K * r], s);
      for (int j = 2; j < K; ++j) s = _mm256_fmadd_ps(load8(p + (j - H) * sc), k[K * r + j], s);
      acc = _mm256_add_ps(acc, s);
    }
    const __m256 v = _mm256_min_ps(_mm256_max_ps(acc, zero), top);
    const __m256i n = _mm256_cvttps_epi32(v);
    const __m128i w16 = _mm_packus_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
    const __m128i w8 = _mm_packus_epi16(w16, w16);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out_row + i), w8);
  }
  byte_span<K>(src, out_row, y, row_bytes, c, t, i, end);
}

template <int K>
[[gnu::target("avx2,fma")]] void i32_row_fused(const std::uint8_t* src, std::uint8_t* out_row,
                                               std::size_t y, std::size_t w, const Taps<K>& t) {
  i32_row<K>(src, out_row, y, w, t);
}

bool use_fused(KernelBuild b) {
  if (b == KernelBuild::Portable) return false;
  return fused_build_available();
}

template <int K>
Taps<K> make_taps(std::span<const float> kernel, float scale, float offset) {
  Taps<K> t;
  for (int i = 0; i < K * K; ++i) t.kq[i] = kernel[i] / scale;
  t.start = offset + 0.5f;
  return t;
}

// Interior rows [K/2, h - K/2) on the pool, one row per item.
template <class F>
void interior_rows(std::size_t h, int half, F row) {
  if (h < static_cast<std::size_t>(2 * half + 1)) return;
  const std::size_t first = half, count = h - 2 * half;
  parallel::for_each_band(count, 1, [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a; i < b; ++i) row(first + i);
  });
}

// ---- byte path ----

// Every interior pixel of a small uniform image gets one computed pixel.
template <int K>
void fill_uniform(std::uint8_t* out, std::size_t w, std::size_t h, unsigned c, const Taps<K>& t) {
  constexpr int H = K / 2;
  std::uint8_t px[4];
  for (unsigned l = 0; l < c; ++l) {
    const float v = out[l];
    px[l] = to_byte(kernel_sum<K>(t.kq.data(), t.start, [&](int, int) { return v; }));
  }
  for (std::size_t y = H; y + H < h; ++y)
    for (std::size_t x = H; x + H < w; ++x) std::memcpy(out + (y * w + x) * c, px, c);
}

// 25 ones over 25 on "L": five-sample row sums kept in a ring of five rows.
void luma_box_ring(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h) {
  std::vector<std::uint16_t> ring(5 * w, 0);
  auto sum_row = [&](std::size_t y) {
    const std::uint8_t* s = src + y * w;
    std::uint16_t* r = ring.data() + (y % 5) * w;
    std::uint16_t acc = 0;
    for (int j = 0; j < 5; ++j) acc += s[j];
    r[2] = acc;
    for (std::size_t x = 2; x + 3 < w; ++x) {
      acc = static_cast<std::uint16_t>(acc - s[x - 2] + s[x + 3]);
      r[x + 1] = acc;
    }
  };
  for (std::size_t y = 0; y < 5; ++y) sum_row(y);
  for (std::size_t y = 2; y + 2 < h; ++y) {
    for (std::size_t x = 2; x + 2 < w; ++x) {
      unsigned s = 12;
      for (std::size_t r = y - 2; r <= y + 2; ++r) s += ring[(r % 5) * w + x];
      out[y * w + x] = static_cast<std::uint8_t>(s / 25);
    }
    if (y + 3 < h) sum_row(y + 3);
  }
}

template <int K>
EntryResult byte_path(const DynamicImage& source, std::span<const float> kernel, float scale,
                      float offset, const ModeArg& mode, KernelRoute route) {
  std::optional<DynamicImage> keep;
  auto src_img = eight_bit_source(source, keep);
  if (!src_img) return fail(std::move(src_img.error()));
  const DynamicImage& image = **src_img;
  const auto [w, h] = image.dimensions();
  const unsigned c = byte_channels(image.variant());
  const auto src = image.as_bytes();
  const Taps<K> t = make_taps<K>(kernel, scale, offset);
  const std::uint64_t pixels = std::uint64_t{w} * h;
  const bool sized = src.size() == pixels * c;
  const bool uniform =
      route.shortcuts && sized && pixels > 0 && pixels <= 4096 && uniform_pixels(src, c);
  bool box = false;
  if constexpr (K == 5) {
    box = !uniform && route.shortcuts && image.variant() == DynamicVariant::ImageLuma8 &&
          (!mode || mode_is(mode, Mode::L)) && scale == 25.0f && offset == 0.0f && sized && [&] {
            for (float v : kernel)
              if (v != 1.0f) return false;
            return true;
          }();
  }
  constexpr int H = K / 2;
  if (!uniform && !box && sized && w >= K && h >= K) {
    // The general route writes every interior sample; each row copies its
    // own frame columns, so no pass copies the whole image first.
    auto out = raster::uninit_bytes(src.size());
    if (!out) return fail(std::move(out.error()));
    std::uint8_t* o = out->data();
    const std::size_t row_bytes = std::size_t{w} * c, side = std::size_t{H} * c;
    std::memcpy(o, src.data(), H * row_bytes);
    std::memcpy(o + (h - H) * row_bytes, src.data() + (h - H) * row_bytes, H * row_bytes);
    const bool fused = use_fused(route.build);
    interior_rows(h, H, [&](std::size_t y) {
      std::uint8_t* row = o + y * row_bytes;
      const std::uint8_t* from = src.data() + y * row_bytes;
      std::memcpy(row, from, side);
      std::memcpy(row + row_bytes - side, from + row_bytes - side, side);
      if (fused) bytes_row_fused<K>(src.data(), row, y, w, c, t);
      else bytes_row_portable<K>(src.data(), row, y, w, c, t);
    });
    return wrap_bytes(w, h, std::move(*out), c, false);
  }
  auto out = zeroed_bytes(src.size());
  if (!out) return fail(std::move(out.error()));
  if (!src.empty()) std::memcpy(out->data(), src.data(), src.size());
  if (uniform) fill_uniform<K>(out->data(), w, h, c, t);
  else if (box && w >= 5 && h >= 5) luma_box_ring(src.data(), out->data(), w, h);
  return wrap_bytes(w, h, std::move(*out), c, false);
}

// ---- mode "I" ----

// Binomial 1 4 6 4 1 in both directions over 256 on values within ±65535:
// exact in integers, row sums kept in a ring of five rows.
void binomial_ring(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h) {
  constexpr std::int32_t B[5] = {1, 4, 6, 4, 1};
  std::vector<std::int32_t> ring(5 * w, 0);
  auto value = [&](std::size_t x, std::size_t y) { return load_i32<5>(src + (y * w + x) * 4); };
  auto sum_row = [&](std::size_t y) {
    std::int32_t* r = ring.data() + (y % 5) * w;
    for (std::size_t x = 2; x + 2 < w; ++x) {
      std::int32_t s = 0;
      for (int j = 0; j < 5; ++j) s += B[j] * value(x + j - 2, y);
      r[x] = s;
    }
  };
  for (std::size_t y = 0; y < 5; ++y) sum_row(y);
  for (std::size_t y = 2; y + 2 < h; ++y) {
    for (std::size_t x = 2; x + 2 < w; ++x) {
      std::int32_t s = 0;
      for (int j = 0; j < 5; ++j) s += B[j] * ring[((y + j - 2) % 5) * w + x];
      const std::int32_t v = s < 0 ? 0 : (s + 128) >> 8;
      std::memcpy(out + (y * w + x) * 4, &v, 4);
    }
    if (y + 3 < h) sum_row(y + 3);
  }
}

bool binomial_quotients(std::span<const float, 25> kq) {
  constexpr float B[5] = {1, 4, 6, 4, 1};
  for (int i = 0; i < 25; ++i)
    if (kq[i] != B[i / 5] * B[i % 5] / 256.0f) return false;
  return true;
}

bool values_within_16_bits(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const std::int32_t v = load_i32<5>(bytes.data() + i);
    if (v < -65535 || v > 65535) return false;
  }
  return true;
}

template <int K>
EntryResult i32_path(const DynamicImage& image, std::span<const float> kernel, float scale,
                     float offset, KernelRoute route) {
  std::optional<raster::Rgba8Buffer> converted;
  auto words = color::detail::samples_as(image, converted);
  if (!words) return fail(std::move(words.error()));
  const std::span<const std::uint8_t> src = *words;
  const auto [w, h] = image.dimensions();
  const Taps<K> t = make_taps<K>(kernel, scale, offset);
  auto out = zeroed_bytes(src.size());
  if (!out) return fail(std::move(out.error()));
  if (!src.empty()) std::memcpy(out->data(), src.data(), src.size());
  // No real storage reaches 2^64 bytes; an overflowing size is refused below.
  const std::uint64_t need =
      common::checked_mul<std::uint64_t>(w, h, 4).value_or(std::numeric_limits<std::uint64_t>::max());
  const bool sized = need == src.size();
  bool done = false;
  if constexpr (K == 5) {
    if (route.shortcuts && uniform_i32_filter5x5_is_identity(src, w, h, t.kq, t.start)) done = true;
    if (!done && route.shortcuts && w >= 5 && h >= 5 && offset == 0.0f && sized &&
        binomial_quotients(t.kq) && values_within_16_bits(src)) {
      binomial_ring(src.data(), out->data(), w, h);
      done = true;
    }
  }
  if (!done && w >= K && src.size() >= need) {
    const bool fused = use_fused(route.build);
    std::uint8_t* o = out->data();
    interior_rows(h, K / 2, [&](std::size_t y) {
      std::uint8_t* row = o + y * w * 4;
      if (fused) i32_row_fused<K>(src.data(), row, y, w, t);
      else i32_row_portable<K>(src.data(), row, y, w, t);
    });
  }
  if (src.size() < need)
    return fail(ZudError::value(K == 3 ? "filter_3x3_i32: buffer error" : "filter_5x5_i32: buffer error"));
  return wrap_bytes(w, h, std::move(*out), 4, true);
}

// ---- 16-bit grey ----

[[gnu::always_inline]] inline std::uint16_t to_u16(float acc) {
  if (!(acc > 0.0f)) return 0;
  if (acc >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(acc);
}

// The byte path's sums on 16-bit samples, rounded and clamped to 0..65535;
// the frame and images narrower than the kernel keep their samples.
template <int K>
EntryResult u16_path(const raster::Luma16Buffer& image, std::span<const float> kernel,
                     float scale, float offset) {
  const auto [w, h] = image.dimensions();
  const auto src = image.samples();
  const Taps<K> t = make_taps<K>(kernel, scale, offset);
  auto out = raster::zeroed_samples<std::uint16_t>(src.size());
  if (!out) return fail(std::move(out.error()));
  std::copy(src.begin(), src.end(), out->begin());
  constexpr int H = K / 2;
  if (w >= K && h >= K) {
    interior_rows(h, H, [&](std::size_t y) {
      const std::uint16_t* rows[K];
      for (int r = 0; r < K; ++r) rows[r] = src.data() + (y + H - r) * w;
      for (std::size_t x = H; x + H < w; ++x)
        (*out)[y * w + x] = to_u16(kernel_sum<K>(t.kq.data(), t.start, [&](int r, int j) {
          return static_cast<float>(rows[r][x + j - H]);
        }));
    });
  }
  auto buf = raster::Luma16Buffer::from_raw(w, h, std::move(*out));
  if (!buf) return fail(ZudError::internal("16-bit kernel output shape mismatch"));
  return DynamicImage(std::move(*buf));
}

template <int K>
EntryResult run(const DynamicImage& image, std::span<const float> kernel, float scale,
                float offset, const ModeArg& mode, KernelRoute route) {
  if (mode_is(mode, Mode::I)) return i32_path<K>(image, kernel, scale, offset, route);
  if (const auto* grey16 = image.get_if<raster::Luma16Buffer>())
    return u16_path<K>(*grey16, kernel, scale, offset);
  return byte_path<K>(image, kernel, scale, offset, mode, route);
}

}  // namespace

bool fused_build_available() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool binomial3x3_parameters_match(std::span<const float, 9> k, float scale, float offset) {
  constexpr float B[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  if (!(scale == 16.0f) || !(offset == 0.0f)) return false;
  for (int i = 0; i < 9; ++i)
    if (!(k[i] == B[i])) return false;
  return true;
}

bool binomial5x5_parameters_match(std::span<const float, 25> k, float scale, float offset) {
  constexpr float B[5] = {1, 4, 6, 4, 1};
  if (!(scale == 256.0f) || !(offset == 0.0f)) return false;
  for (int i = 0; i < 25; ++i)
    if (!(k[i] == B[i / 5] * B[i % 5])) return false;
  return true;
}

bool uniform_i32_filter5x5_is_identity(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                       std::uint32_t height, std::span<const float, 25> kq,
                                       float start) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (width < 5 || height < 5 || pixels > 1048576 || bytes.size() != pixels * 4) return false;
  for (std::size_t i = 4; i < bytes.size(); i += 4)
    if (std::memcmp(bytes.data(), bytes.data() + i, 4) != 0) return false;
  const std::int32_t v = load_i32<5>(bytes.data());
  const float f = static_cast<float>(v);
  return to_i32(kernel_sum<5>(kq.data(), start, [&](int, int) { return f; })) == v;
}

EntryResult apply_kernel(const DynamicImage& image, std::span<const float> kernel, float scale,
                         float offset, const ModeArg& mode, KernelRoute route) {
  if (kernel.size() == 9) return run<3>(image, kernel, scale, offset, mode, route);
  if (kernel.size() == 25) return run<5>(image, kernel, scale, offset, mode, route);
  return fail(ZudError::value("bad kernel size"));
}

EntryResult filter3x3(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto f = expect_op<op::Filter3x3>(op);
  if (!f) return fail(std::move(f.error()));
  return apply_kernel(image, (*f)->kernel, (*f)->scale, (*f)->offset, mode);
}

EntryResult filter5x5(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto f = expect_op<op::Filter5x5>(op);
  if (!f) return fail(std::move(f.error()));
  return apply_kernel(image, (*f)->kernel, (*f)->scale, (*f)->offset, mode);
}

}  // namespace quarne::compute::pool_cpu::ops::filter

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(kernel_filter,
    core_row(OpKind::Filter3x3, "filter_3x3.wgsl", ops::filter::filter3x3),
    core_row(OpKind::Filter5x5, "filter_5x5.wgsl", ops::filter::filter5x5))
