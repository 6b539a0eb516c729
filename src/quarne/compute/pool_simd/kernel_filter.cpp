#include "quarne/compute/pool_simd/kernel_filter.h"

#include <hwy/highway.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/format.h"
#include "quarne/compute/pool_cpu/ops/kernel_filter.h"
#include "quarne/compute/pool_simd/dyadic_filter.h"
#include "quarne/compute/pool_simd/filter_shape.h"
#include "quarne/compute/pool_simd/instruction_sets.h"
#include "quarne/compute/pool_simd/integer_filter.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/geometry_admission.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using raster::DynamicImage;
using raster::DynamicVariant;

namespace {

using DF = hn::Full128<float>;
using DI = hn::Full128<std::int32_t>;
using VF = hn::Vec128<float>;
using VI = hn::Vec128<std::int32_t>;
constexpr std::size_t LANES = 4;

// Largest float below 2^31: a 32-bit result above it saturates.
constexpr float I32_TOP = 2147483520.0f;

// The scaled kernel of side K: every value divided by the scale, and the
// start value offset + 0.5, each rounded once.
template <int K>
struct Scaled {
  std::array<float, K * K> kf{};
  float o5 = 0;
  Scaled(std::span<const float, K * K> k, float scale, float offset) {
    for (int i = 0; i < K * K; ++i) kf[i] = k[i] / scale;
    o5 = offset + 0.5f;
  }
};

// NaN and sums at most 0 give 0, sums from 255 up 255, else truncation.
inline std::uint8_t to_byte(float s) {
  if (!(s > 0.0f)) return 0;
  if (s >= 255.0f) return 255;
  return static_cast<std::uint8_t>(s);
}

inline std::int32_t to_i32(float s) {
  if (!(s >= 0.0f)) return 0;
  if (s > I32_TOP) return 2147483647;
  return static_cast<std::int32_t>(s);
}

inline VI to_i32(VF s) {
  const DF df;
  const DI di;
  // Clamped before the conversion, which gives INT_MIN for what it cannot hold.
  const VF kept = hn::IfThenElseZero(s >= hn::Zero(df), hn::Min(s, hn::Set(df, I32_TOP)));
  const VI big = hn::VecFromMask(di, hn::RebindMask(di, s > hn::Set(df, I32_TOP)));
  return hn::IfThenElse(hn::MaskFromVec(big), hn::Set(di, 2147483647), hn::ConvertTo(di, kept));
}

// Four bytes from p as floats.
inline VF bytes4(const std::uint8_t* p) {
  return hn::ConvertTo(DF(), hn::PromoteTo(DI(), hn::LoadU(hn::Full32<std::uint8_t>(), p)));
}

inline std::int32_t load_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Four little-endian 32-bit values from p as floats (rounded to nearest even).
inline VF values4(const std::uint8_t* p) {
  return hn::ConvertTo(DF(), hn::LoadU(DI(), reinterpret_cast<const std::int32_t*>(p)));
}

// The row term of the CPU reference: the product of column 1 first, then
// column 0, then columns 2 .. K - 1 fused in, each with one rounding. q(j)
// is the sample of kernel column j, c the row's coefficients.
template <int K, class Q>
inline float fused_term(Q q, const float* c) {
  float t = q(1) * c[1];
  t = std::fmaf(q(0), c[0], t);
  for (int j = 2; j < K; ++j) t = std::fmaf(q(j), c[j], t);
  return t;
}

// One output sample of a uniform neighbourhood of value v, fused.
template <int K>
float fused_uniform(const Scaled<K>& t, float v) {
  float s = t.o5;
  for (int r = 0; r < K; ++r) s += fused_term<K>([v](int) { return v; }, t.kf.data() + K * r);
  return s;
}

// ---- bytes ----

// Where a row's samples come from: the source bytes themselves, or the
// rows already converted to floats. Both give the same values.
struct ByteRows {
  const std::uint8_t* const* rows;
  VF four(int r, std::ptrdiff_t i) const { return bytes4(rows[r] + i); }
  float one(int r, std::ptrdiff_t i) const { return static_cast<float>(rows[r][i]); }
};
struct FloatRows {
  const float* const* rows;
  VF four(int r, std::ptrdiff_t i) const { return hn::LoadU(DF(), rows[r] + i); }
  float one(int r, std::ptrdiff_t i) const { return rows[r][i]; }
};

// The lanes give the reference's sums only with a fused multiply-add of one
// rounding, so the block loops are built for processors that have one; on
// others every sample takes the scalar form, which rounds alike.
#pragma GCC push_options
#pragma GCC target("avx2,fma")

inline VF fused_add(VF a, VF b, VF c) { return VF{_mm_fmadd_ps(a.raw, b.raw, c.raw)}; }

// The fused row term of four lanes, in the order of fused_term.
template <int K, class Q>
inline VF fused_lanes(Q q, const VF* c) {
  VF t = q(1) * c[1];
  t = fused_add(q(0), c[0], t);
  for (int j = 2; j < K; ++j) t = fused_add(q(j), c[j], t);
  return t;
}

// Blocks of four samples from i while they fit before end; kernel row r
// reads source row r of `in`, each sample from its neighbours `step`
// samples apart. Returns where the blocks stopped.
template <int K, class Rows>
std::size_t byte_blocks_fused(Rows in, std::uint8_t* out, std::size_t i, std::size_t end,
                              std::ptrdiff_t step, const Scaled<K>& t, const VF* kv) {
  constexpr int H = K / 2;
  const DF df;
  const VF o5 = hn::Set(df, t.o5), top = hn::Set(df, 255.0f);
  for (; i + LANES <= end; i += LANES) {
    VF s = o5;
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i);
    for (int r = 0; r < K; ++r)
      s = s + fused_lanes<K>([&](int j) { return in.four(r, at + (j - H) * step); }, kv + K * r);
    const VF kept = hn::Min(hn::IfThenElseZero(s > hn::Zero(df), s), top);
    hn::StoreU(hn::DemoteTo(hn::Full32<std::uint8_t>(), hn::ConvertTo(DI(), kept)),
               hn::Full32<std::uint8_t>(), out + i);
  }
  return i;
}

// Blocks of four 32-bit pixels of output row y from column x while the
// block ends by column `last`; returns where they stopped.
template <int K>
std::size_t i32_blocks_fused(const std::uint8_t* src, std::uint8_t* out_row, std::size_t x,
                             std::size_t last, std::size_t y, std::size_t w, const Scaled<K>& t,
                             const VF* kv) {
  constexpr std::size_t H = K / 2;
  const std::size_t row = w * 4;
  for (; x + LANES - 1 <= last; x += LANES) {
    VF s = hn::Set(DF(), t.o5);
    for (std::size_t r = 0; r < K; ++r) {
      const std::uint8_t* p = src + (y + H - r) * row + x * 4;
      s = s + fused_lanes<K>([&](int j) { return values4(p + (j - static_cast<int>(H)) * 4); },
                             kv + K * r);
    }
    hn::StoreU(to_i32(s), DI(), reinterpret_cast<std::int32_t*>(out_row + x * 4));
  }
  return x;
}

#pragma GCC pop_options

// Samples [i, end) of one output row: fused blocks where the processor has
// them, then single samples.
template <int K, class Rows>
void kernel_row(Rows in, std::uint8_t* out, std::size_t i, std::size_t end, std::ptrdiff_t step,
                const Scaled<K>& t, const VF* kv) {
  constexpr int H = K / 2;
  if (has_wide_fma()) i = byte_blocks_fused<K>(in, out, i, end, step, t, kv);
  for (; i < end; ++i) {
    float s = t.o5;
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i);
    for (int r = 0; r < K; ++r)
      s = s + fused_term<K>([&](int j) { return in.one(r, at + (j - H) * step); }, t.kf.data() + K * r);
    out[i] = to_byte(s);
  }
}

// n bytes as floats, four at a time.
void convert_row(const std::uint8_t* src, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES) hn::StoreU(bytes4(src + i), DF(), out + i);
  for (; i < n; ++i) out[i] = src[i];
}

// Every interior sample of a byte image. Kernels whose sums are exact take
// the 16-bit form (its row ends from the bytes); the others read each
// source row converted to floats once, from a ring of K rows.
template <int K>
Result<void> byte_path(std::span<const std::uint8_t> src, std::uint8_t* out, std::size_t w,
                       std::size_t h, std::size_t bpp, const Scaled<K>& t) {
  constexpr std::size_t H = K / 2;
  VF kv[K * K];
  for (int i = 0; i < K * K; ++i) kv[i] = hn::Set(DF(), t.kf[i]);
  const std::size_t row = w * bpp, first = H * bpp, end = (w - H) * bpp;
  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(bpp);
  if (const auto exact = dyadic_kernel(t.kf, t.o5, K, row, bpp)) {
    for (std::size_t y = H; y + H < h; ++y) {
      const std::size_t i = dyadic_row(*exact, src.data(), y * row, out + y * row, first, end);
      const std::uint8_t* rows[K];
      for (std::size_t r = 0; r < K; ++r) rows[r] = src.data() + (y + H - r) * row;
      kernel_row<K>(ByteRows{rows}, out + y * row, i, end, step, t, kv);
    }
    return {};
  }
  auto ring = raster::zeroed_samples<float>(K * row);
  if (!ring) return fail(std::move(ring.error()));
  auto slot = [&](std::size_t y) { return ring->data() + (y % K) * row; };
  for (std::size_t y = 0; y + 1 < K; ++y) convert_row(src.data() + y * row, slot(y), row);
  for (std::size_t y = H; y + H < h; ++y) {
    convert_row(src.data() + (y + H) * row, slot(y + H), row);
    const float* rows[K];
    for (std::size_t r = 0; r < K; ++r) rows[r] = slot(y + H - r);
    kernel_row<K>(FloatRows{rows}, out + y * row, first, end, step, t, kv);
  }
  return {};
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Vector blocks the byte paths count (their lanes are laid out as blocks of
// eight bytes of a row; the arithmetic is per sample whatever the layout).
std::uint64_t byte_blocks(int k, std::uint64_t w, std::uint64_t h, std::uint64_t bpp) {
  if (k == 3) return (h - 2) * ceil_div(bpp * (w - 2), 8);
  if (bpp == 1 || bpp == 3) return (h - 4) * bpp * ceil_div(w - 4, 8);
  return (h - 4) * ceil_div(bpp * (w - 4), 8);
}

// ---- 32-bit values ----

inline void store_i32(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }

// Rows H .. h − 1 − H: fused blocks of four where the processor has them,
// the rest of each row single pixels, every sum in the reference's order.
template <int K>
void i32_path(std::span<const std::uint8_t> src, std::uint8_t* out, std::size_t w, std::size_t h,
              const Scaled<K>& t) {
  constexpr std::size_t H = K / 2;
  VF kv[K * K];
  for (int i = 0; i < K * K; ++i) kv[i] = hn::Set(DF(), t.kf[i]);
  const std::size_t row = w * 4;
  const bool wide = has_wide_fma();
  for (std::size_t y = H; y + H < h; ++y) {
    std::uint8_t* o = out + y * row;
    std::size_t x = H;
    if (wide) x = i32_blocks_fused<K>(src.data(), o, x, w - 1 - H, y, w, t, kv);
    for (; x + H < w; ++x) {
      float s = t.o5;
      for (std::size_t r = 0; r < K; ++r) {
        const std::uint8_t* p = src.data() + (y + H - r) * row + x * 4;
        s = s + fused_term<K>([&](int j) { return static_cast<float>(load_i32(p + (j - static_cast<int>(H)) * 4)); },
                              t.kf.data() + K * r);
      }
      store_i32(o + x * 4, to_i32(s));
    }
  }
}

// ---- results ----

Result<raster::ByteSamples> copy_of(std::span<const std::uint8_t> src) {
  auto out = raster::uninit_bytes(src.size());
  if (!out) return fail(std::move(out.error()));
  if (!src.empty()) std::memcpy(out->data(), src.data(), src.size());
  record_pipeline_allocation(src.size());
  return out;
}

Result<DynamicImage> finish(const DynamicImage& source, raster::ByteSamples bytes, std::uint64_t channels) {
  auto img = image_utils::raw_bytes_to_image_with_empty(source.width(), source.height(),
                                                        std::move(bytes), channels, false);
  if (!img) return img;
  return image::preserve_mode(source.variant(), std::move(*img));
}

ZudError shape_mismatch(std::string_view key) {
  return ZudError::internal(common::format("SIMD {} source buffer shape mismatch", key));
}

bool i32_image_ok(const DynamicImage& image, std::uint32_t n) {
  const std::uint64_t w = image.width(), h = image.height();
  return image.variant() == DynamicVariant::ImageRgba8 && w * h < (std::uint64_t{1} << 62) &&
         w >= n && h >= n && image.as_bytes().size() == 4 * w * h;
}

// The general single-precision byte path of either size.
template <int K>
Result<DynamicImage> general_bytes(const DynamicImage& image, std::size_t bpp, const Scaled<K>& t,
                                   std::string_view key) {
  const auto src = image.as_bytes();
  const std::uint64_t w = image.width(), h = image.height();
  if (src.size() != w * h * bpp) return fail(shape_mismatch(key));
  // The kernel writes every interior sample; only the border is copied.
  auto out = raster::uninit_bytes(src.size());
  if (!out) return fail(std::move(out.error()));
  record_pipeline_allocation(src.size());
  constexpr std::size_t H = K / 2;
  const std::size_t row = w * bpp, side = H * bpp;
  std::uint8_t* o = out->data();
  std::memcpy(o, src.data(), H * row);
  std::memcpy(o + (h - H) * row, src.data() + (h - H) * row, H * row);
  for (std::size_t y = H; y + H < h; ++y) {
    std::memcpy(o + y * row, src.data() + y * row, side);
    std::memcpy(o + (y + 1) * row - side, src.data() + (y + 1) * row - side, side);
  }
  if (auto done = byte_path<K>(src, o, w, h, bpp, t); !done) return fail(std::move(done.error()));
  record_pipeline_operation_vector_blocks(byte_blocks(K, w, h, bpp));
  record_pipeline_operation_path(PATH_VECTOR);
  return finish(image, std::move(*out), bpp);
}

// One of the exact integer kernels on a fresh copy; none when it declines.
Result<std::optional<DynamicImage>> integer_kernel(
    const DynamicImage& image, std::uint64_t channels,
    IntegerFilterResult (*kernel)(std::span<const std::uint8_t>, std::span<std::uint8_t>,
                                  std::uint32_t, std::uint32_t)) {
  const auto src = image.as_bytes();
  auto out = copy_of(src);
  if (!out) return fail(std::move(out.error()));
  auto done = kernel(src, std::span<std::uint8_t>(out->data(), out->size()), image.width(), image.height());
  if (!done) return fail(std::move(done.error()));
  if (!*done) return std::optional<DynamicImage>();
  if ((*done)->blocks != 0) record_pipeline_operation_vector_blocks((*done)->blocks);
  if ((*done)->singles != 0) record_pipeline_operation_scalar_tail((*done)->singles);
  record_pipeline_operation_path(PATH_VECTOR);
  auto img = finish(image, std::move(*out), channels);
  if (!img) return fail(std::move(img.error()));
  return std::optional(std::move(*img));
}

bool is_box_5x5(const op::Filter5x5& f) {
  if (!(f.scale == 25.0f) || !(f.offset == 0.0f)) return false;
  return std::all_of(f.kernel.begin(), f.kernel.end(), [](float v) { return v == 1.0f; });
}

}  // namespace

Result<DynamicImage> simd_filter_identity(const DynamicImage& image, const ModeText& mode,
                                          std::string_view key) {
  std::optional<std::uint8_t> bpp;
  if (mode == Mode::I) bpp = 4;
  else bpp = native_filter_byte_channels(image.variant(), mode);
  if (!bpp) return fail(refusal(key));
  const auto src = image.as_bytes();
  auto out = raster::zeroed_bytes(src.size());
  if (!out) return fail(std::move(out.error()));
  record_pipeline_allocation(src.size());
  if (!src.empty()) std::memcpy(out->data(), src.data(), src.size());
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  record_pipeline_operation_vector_blocks(ceil16(src.size()));
  record_pipeline_operation_scalar_tail(src.size() % 16);
  return finish(image, std::move(*out), *bpp);
}

Result<DynamicImage> simd_filter_3x3(const DynamicImage& image, const PipelineOp& op,
                                     const ModeText& mode) {
  const std::optional<Mode> m = mode;
  constexpr std::string_view KEY = "Filter3x3";
  const auto* f = op.get_if<op::Filter3x3>();
  if (f == nullptr) return fail(ZudError::value("expected Filter3x3 op"));
  if (native_filter_identity_supported_for_image(image, mode, 1))
    return simd_filter_identity(image, mode, KEY);
  const std::uint32_t w = image.width(), h = image.height();
  if (m == Mode::I) {
    if (!i32_image_ok(image, 3)) return fail(refusal(KEY));
    const Scaled<3> t(f->kernel, f->scale, f->offset);
    auto out = copy_of(image.as_bytes());
    if (!out) return fail(std::move(out.error()));
    i32_path<3>(image.as_bytes(), out->data(), w, h, t);
    const std::uint64_t rows = h - 2, inner = w - 2;
    record_pipeline_operation_vector_blocks(rows * (inner / 4));
    record_pipeline_operation_scalar_tail(rows * (inner % 4));
    record_pipeline_operation_path(PATH_VECTOR);
    return finish(image, std::move(*out), 4);
  }
  const auto bpp = native_filter_byte_channels(image.variant(), mode);
  if (!bpp || w < 3 || h < 3) return fail(refusal(KEY));
  if (m == Mode::LA && image.variant() == DynamicVariant::ImageLumaA8 &&
      pool_cpu::ops::filter::binomial3x3_parameters_match(f->kernel, f->scale, f->offset)) {
    auto r = integer_kernel(image, 2, native_filter_3x3_la_binomial_rows);
    if (!r) return fail(std::move(r.error()));
    if (*r) return std::move(**r);
  }
  const Scaled<3> t(f->kernel, f->scale, f->offset);
  const auto src = image.as_bytes();
  if (native_uniform_byte_image_up_to(image, *bpp, 4096) && src.size() >= *bpp) {
    std::uint8_t px[4];
    for (std::size_t c = 0; c < *bpp; ++c) px[c] = to_byte(fused_uniform<3>(t, src[c]));
    if (std::memcmp(px, src.data(), *bpp) == 0) return simd_filter_identity(image, mode, KEY);
    auto out = copy_of(src);
    if (!out) return fail(std::move(out.error()));
    for (std::size_t y = 1; y + 1 < h; ++y)
      for (std::size_t x = 1; x + 1 < w; ++x) std::memcpy(out->data() + (y * w + x) * *bpp, px, *bpp);
    record_pipeline_operation_path(PATH_SCALAR_CONTROL);
    return finish(image, std::move(*out), *bpp);
  }
  return general_bytes<3>(image, *bpp, t, KEY);
}

Result<DynamicImage> simd_filter_5x5(const DynamicImage& image, const PipelineOp& op,
                                     const ModeText& mode) {
  constexpr std::string_view KEY = "Filter5x5";
  const auto* f = op.get_if<op::Filter5x5>();
  if (f == nullptr) return fail(ZudError::value("expected Filter5x5 op"));
  if (native_filter_identity_supported_for_image(image, mode, 2))
    return simd_filter_identity(image, mode, KEY);
  const std::uint32_t w = image.width(), h = image.height();
  if (mode == Mode::I) {
    if (!i32_image_ok(image, 5)) return fail(refusal(KEY));
    const Scaled<5> t(f->kernel, f->scale, f->offset);
    auto out = copy_of(image.as_bytes());
    if (!out) return fail(std::move(out.error()));
    if (pool_cpu::ops::filter::uniform_i32_filter5x5_is_identity(image.as_bytes(), w, h, t.kf, t.o5)) {
      record_pipeline_operation_path(PATH_SCALAR_CONTROL);
      return finish(image, std::move(*out), 4);
    }
    i32_path<5>(image.as_bytes(), out->data(), w, h, t);
    record_pipeline_operation_vector_blocks(std::uint64_t{h - 4} * ceil_div(w - 4, 8));
    record_pipeline_operation_path(PATH_VECTOR);
    return finish(image, std::move(*out), 4);
  }
  const auto bpp = native_filter_byte_channels(image.variant(), mode);
  if (!bpp || w < 5 || h < 5) return fail(refusal(KEY));
  const Scaled<5> t(f->kernel, f->scale, f->offset);
  const auto src = image.as_bytes();
  if (native_uniform_byte_image_up_to(image, *bpp, 65536) && src.size() >= *bpp) {
    bool same = true;
    for (std::size_t c = 0; c < *bpp; ++c) same = same && to_byte(fused_uniform<5>(t, src[c])) == src[c];
    if (same) return simd_filter_identity(image, mode, KEY);
  }
  const bool binomial = pool_cpu::ops::filter::binomial5x5_parameters_match(f->kernel, f->scale, f->offset);
  if (image.variant() == DynamicVariant::ImageLuma8 && no_mode_or_in(mode, {Mode::L})) {
    auto kernel = is_box_5x5(*f) ? native_filter_5x5_uniform_luma_rows
                  : binomial     ? native_filter_5x5_binomial_luma_rows
                                 : nullptr;
    if (kernel != nullptr) {
      auto r = integer_kernel(image, 1, kernel);
      if (!r) return fail(std::move(r.error()));
      if (*r) return std::move(**r);
    }
  }
  if (image.variant() == DynamicVariant::ImageLumaA8 && no_mode_or_in(mode, {Mode::LA}) &&
      binomial) {
    auto r = integer_kernel(image, 2, native_filter_5x5_binomial_la_rows);
    if (!r) return fail(std::move(r.error()));
    if (*r) return std::move(**r);
  }
  return general_bytes<5>(image, *bpp, t, KEY);
}

namespace {

bool kernel_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  return native_kernel_filter_supported_for_image(image, op, mode);
}

// Finite weights and a finite non-zero divisor; a byte or "I" layout at least
// one kernel wide and high, else the identity stand-in of a small image.
template <class T, std::uint32_t SIDE>
bool kernel_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const T& o = *op.get_if<T>();
  if (!std::all_of(o.kernel.begin(), o.kernel.end(), [](float v) { return std::isfinite(v); }) ||
      !std::isfinite(o.scale) || o.scale == 0.0f)
    return false;
  const bool big = s.width >= SIDE && s.height >= SIDE;
  if (big && shape_native_filter_byte_channels(s.kind, mode)) return true;
  if (big && s.kind == 3 && mode == Mode::I) return true;
  return shape_native_filter_identity_supported(s, mode, SIDE / 2);
}

constexpr SimdOp ROWS[] = {
    {OpKind::Filter3x3, simd_filter_3x3, kernel_image_rule, kernel_shape_rule<op::Filter3x3, 3>},
    {OpKind::Filter5x5, simd_filter_5x5, kernel_image_rule, kernel_shape_rule<op::Filter5x5, 5>},
};

}  // namespace

std::span<const SimdOp> kernel_filter_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
