/*
 * Combines two images of equal size and layout byte by byte, either by a fixed rule or as (a ± b)
 * / scale + offset. Adapters fetch the operand's pixels and call the native functions, which check
 * the pair, allocate or reuse a buffer, run the kernel and then record telemetry. None or false
 * means the pair is declined, while an error means that a step failed. The rule functions predict
 * from a concrete image or a shape whether a kernel will take the operation, so their conditions
 * must stay in step with the kernels' own checks. The table at the end ties both sides to each
 * operation kind.
 */
#include "quarne/compute/pool_simd/chops.h"

#include <cmath>
#include <cstring>
#include <hwy/highway.h>

#include "common/format.h"
#include "quarne/compute/pool_cpu/ops/chops_vectors.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/traits/primitive.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
namespace chops_vec = pool_cpu::ops::chops::vec;
using pool_cpu::ops::expect_op;
using raster::DynamicImage;

namespace {

using D8 = hn::Full128<std::uint8_t>;
constexpr std::size_t L = 16;
// Multiply and Screen from 4 MiB, SoftLight from 1 MiB run in 64 KiB chunks,
// which keeps the three streams in cache; the bytes are the same.
constexpr std::size_t CHUNK = 65'536;

// Runs whole 16-byte steps, then one padded step: 35 bytes take two steps and a padded one holding
// 3 bytes. Each step loads both inputs before it stores, so out may be the same pointer as a,
// which the in-place callers rely on.
template <ByteRule R>
void rule_run(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n) {
  const D8 d;
  std::size_t i = 0;
  for (; i + L <= n; i += L)
    hn::StoreU(chops_vec::rule16<R>(hn::LoadU(d, a + i), hn::LoadU(d, b + i)), d, out + i);
  if (i < n) {
    // The zero padding keeps the loads inside the inputs, and copying back n - i bytes keeps the
    // store inside out. The block to needs no initial value because the vector store fills it
    // whole.
    alignas(16) std::uint8_t ta[L] = {}, tb[L] = {}, to[L];
    std::memcpy(ta, a + i, n - i);
    std::memcpy(tb, b + i, n - i);
    hn::Store(chops_vec::rule16<R>(hn::Load(d, ta), hn::Load(d, tb)), d, to);
    std::memcpy(out + i, to, n - i);
  }
}

template <ByteRule R>
void rule_bytes(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n) {
  // SIZE_MAX leaves the other rules unchunked for every length a buffer can have.
  std::size_t chunked_from = SIZE_MAX;
  if constexpr (R == ByteRule::Multiply || R == ByteRule::Screen) chunked_from = 4 * 1024 * 1024;
  if constexpr (R == ByteRule::SoftLight) chunked_from = 1024 * 1024;
  if (n < chunked_from) return rule_run<R>(a, b, out, n);
  // CHUNK is a multiple of 16, so a padded step can occur in the last chunk alone and the 16-byte
  // steps fall where a single run would put them. A length of 4 MiB makes 64 chunks.
  for (std::size_t i = 0; i < n; i += CHUNK) {
    const std::size_t m = n - i < CHUNK ? n - i : CHUNK;
    rule_run<R>(a + i, b + i, out + i, m);
  }
}

bool finite(double v) { return std::isfinite(v); }

// The checks every out-of-place kernel starts with; the channel count when
// the pair is combinable.
std::optional<std::uint8_t> matched_layout(const DynamicImage& first, const DynamicImage& second,
                                           const ModeText& mode) {
  const auto c = native_chops_layout(first.variant(), mode);
  if (!c) return std::nullopt;
  // The second image is looked up under the first one's mode, as no mode of its own is passed in.
  // "RGB" storage beside an "L" image is therefore declined here.
  const auto c2 = native_chops_layout(second.variant(), mode);
  if (!c2 || *c2 != *c) return std::nullopt;
  if (first.width() != second.width() || first.height() != second.height()) return std::nullopt;
  std::uint64_t len;
  if (__builtin_mul_overflow(std::uint64_t{first.width()} * first.height(), std::uint64_t{*c}, &len))
    return std::nullopt;
  // The kernels read both buffers with one shared length and no further bounds check, so each must
  // hold exactly len bytes.
  if (first.as_bytes().size() != len || second.as_bytes().size() != len) return std::nullopt;
  return c;
}

// Allocates the output, fills it and wraps it as the first image's layout.
Result<std::optional<DynamicImage>> run_out_of_place(const DynamicImage& first,
                                                     const DynamicImage& second, std::uint8_t c,
                                                     auto fill) {
  // The callers have already matched the two lengths, so an empty first buffer means that the
  // second is empty too and fill has nothing to do. The clone then stands as the result.
  const auto a = first.as_bytes();
  if (a.empty()) {
    auto copy = first.clone();
    if (!copy) return fail(copy.error());
    record_pipeline_operation_path(PATH_NATIVE_COPY);
    return std::optional<DynamicImage>(std::move(*copy));
  }
  auto out = raster::zeroed_bytes(a.size());
  if (!out) return fail(out.error());
  record_pipeline_allocation(a.size());
  fill(a.data(), second.as_bytes().data(), out->data());
  auto img = image_utils::raw_bytes_to_image_with_empty(first.width(), first.height(),
                                                        std::move(*out), c, false);
  // A failed wrap is reported as none, so the caller sees a declined pair; a failed allocation
  // above is passed on as an error.
  if (!img) return std::nullopt;
  return std::optional<DynamicImage>(std::move(*img));
}

}  // namespace

std::optional<std::uint8_t> native_chops_layout(raster::DynamicVariant v, const ModeText& mode) {
  using V = raster::DynamicVariant;
  // Storage and mode must both fit: four-byte storage is taken for "CMYK" as well as "RGBA", and
  // the rules then treat each of the four bytes alike, alpha included.
  switch (v) {
    case V::ImageLuma8: return channels_if(mode, {Mode::One, Mode::L, Mode::P}, 1);
    case V::ImageLumaA8: return channels_if(mode, {Mode::LA, Mode::PA}, 2);
    case V::ImageRgb8: return channels_if(mode, {Mode::RGB, Mode::HSV, Mode::YCbCr}, 3);
    case V::ImageRgba8:
      return channels_if(mode, {Mode::RGBA, Mode::CMYK, Mode::RGBa, Mode::RGBX}, 4);
    default: return std::nullopt;
  }
}

void chops_rule_bytes(ByteRule rule, const std::uint8_t* a, const std::uint8_t* b,
                      std::uint8_t* out, std::size_t n) {
  switch (rule) {
// Each rule listed in QUARNE_BYTE_RULES gets its own case, which turns the runtime value into a
// template argument. The choice is thus made once a call and not once a block.
#define QUARNE_RULE(X) \
  case ByteRule::X: return rule_bytes<ByteRule::X>(a, b, out, n);
    QUARNE_BYTE_RULES(QUARNE_RULE)
#undef QUARNE_RULE
  }
}

// Widens eight bytes of each input to signed 16-bit lanes, where the extremes 255 + 255 = 510 and
// 0 - 255 = -255 both fit, then works on two halves of four floats. Bytes 200 and 100 added with
// scale 2 and offset 10 give 300 / 2 + 10 = 160.
void chops_affine_row(bool subtract, const std::uint8_t* a, const std::uint8_t* b,
                      std::uint8_t* out, std::size_t n, float scale, float offset) {
  const hn::Full128<float> df;
  const hn::Full128<std::int32_t> di;
  const hn::Full64<std::uint8_t> d8h;   // 8 bytes
  const hn::Full128<std::int16_t> d16;
  const hn::Full64<std::int16_t> d16h;
  const hn::Full32<std::uint8_t> d8q;   // 4 bytes
  const auto vs = hn::Set(df, scale), vo = hn::Set(df, offset);
  const auto zero = hn::Zero(df), top = hn::Set(df, 255.0f);
  // u = s / scale + offset; 0 for u <= 0 or NaN, 255 from 255 up, else truncated.
  auto lanes = [&](hn::Vec128<std::int32_t> s) {
    const auto u = hn::Add(hn::Div(hn::ConvertTo(df, s), vs), vo);
    // The comparison is false for NaN, so that lane becomes 0 whatever Min returns for it. This
    // settles a scale of 0, which the callers let through: 0 / 0 gives 0, a positive sum gives 255
    // and a negative difference gives 0. Clamping before the conversion also keeps infinities out
    // of the integer step.
    const auto kept = hn::IfThenElseZero(hn::Gt(u, zero), hn::Min(u, top));
    return hn::DemoteTo(d8q, hn::ConvertTo(di, kept));
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const auto wa = hn::PromoteTo(d16, hn::LoadU(d8h, a + i));
    const auto wb = hn::PromoteTo(d16, hn::LoadU(d8h, b + i));
    const auto s = subtract ? hn::Sub(wa, wb) : hn::Add(wa, wb);
    // Both inputs were loaded in full before this first store, so out may be the same pointer as
    // a.
    hn::StoreU(lanes(hn::PromoteTo(di, hn::LowerHalf(d16h, s))), d8q, out + i);
    hn::StoreU(lanes(hn::PromoteTo(di, hn::UpperHalf(d16h, s))), d8q, out + i + 4);
  }
  // The last n mod 8 bytes go through the CPU back end's scalar formula; callers report them as
  // the scalar tail.
  for (; i < n; ++i) out[i] = pool_cpu::ops::chops::scaled_byte(subtract, a[i], b[i], scale, offset);
}

Result<std::optional<DynamicImage>> native_chops_rule(ByteRule rule, const DynamicImage& first,
                                                      const DynamicImage& second,
                                                      const ModeText& mode) {
  const auto c = matched_layout(first, second, mode);
  if (!c) return std::nullopt;
  const std::size_t n = first.as_bytes().size();
  auto r = run_out_of_place(first, second, *c, [&](const std::uint8_t* a, const std::uint8_t* b,
                                                   std::uint8_t* out) {
    chops_rule_bytes(rule, a, b, out, n);
  });
  // An empty pair keeps the copy path that run_out_of_place recorded, so no vector path is written
  // over it.
  if (r && *r && n != 0) {
    record_pipeline_operation_vector_blocks(ceil16(n));
    const bool blend = rule == ByteRule::Multiply || rule == ByteRule::Screen ||
                       rule == ByteRule::Overlay || rule == ByteRule::HardLight ||
                       rule == ByteRule::SoftLight;
    // The remainder goes through a padded vector step, so no byte is handled by scalar code. The
    // five blend rules leave this count unrecorded.
    if (!blend) record_pipeline_operation_scalar_tail(0);
    record_pipeline_operation_path(PATH_VECTOR);
  }
  return r;
}

Result<std::optional<DynamicImage>> native_chops_affine(bool subtract, const DynamicImage& first,
                                                        const DynamicImage& second,
                                                        const ModeText& mode, double scale,
                                                        double offset) {
  const auto c = matched_layout(first, second, mode);
  if (!c) return std::nullopt;
  if (!finite(scale) || !finite(offset)) return std::nullopt;
  const std::uint64_t row = std::uint64_t{first.width()} * *c;
  const std::uint32_t h = first.height();
  // A row under 8 bytes would never reach the vector loop: two "RGB" pixels (6 bytes) are
  // declined, three (9 bytes) are taken. Empty images pass on to be cloned.
  if (!first.as_bytes().empty() && row < 8) return std::nullopt;
  const float s = raster::traits::f64_to_f32(scale);
  const float o = raster::traits::f64_to_f32(offset);
  auto r = run_out_of_place(first, second, *c, [&](const std::uint8_t* a, const std::uint8_t* b,
                                                   std::uint8_t* out) {
    // The walk restarts at every row, so each row has its own scalar tail. The byte rules differ
    // in that they cross row ends and treat the buffer as one run.
    for (std::uint64_t y = 0; y < h; ++y)
      chops_affine_row(subtract, a + y * row, b + y * row, out + y * row, row, s, o);
  });
  if (r && *r && !first.as_bytes().empty()) {
    // Five "RGB" pixels make a 15-byte row, so four rows count 1 × 4 = 4 blocks and 7 × 4 = 28
    // tail bytes.
    record_pipeline_operation_vector_blocks(row / 8 * h);
    record_pipeline_operation_scalar_tail(row % 8 * h);
    record_pipeline_operation_path(PATH_VECTOR);
  }
  return r;
}

// Writes the saturating sum or difference over the first image's own bytes. Each false return
// comes before the kernel runs, so a declined image still holds its pixels.
bool native_chops_bytewise_in_place(DynamicImage& first, const DynamicImage& second,
                                    const ModeText& mode, bool subtract) {
  if (!matched_layout(first, second, mode)) return false;
  auto bytes = first.as_bytes_mut();
  if (!bytes) return false;  // not an 8-bit variant
  if (bytes->empty()) {
    record_pipeline_operation_path(PATH_NATIVE_COPY);
    return true;
  }
  chops_rule_bytes(subtract ? ByteRule::Subtract : ByteRule::Add, bytes->data(),
                   second.as_bytes().data(), bytes->data(), bytes->size());
  record_pipeline_operation_vector_blocks(ceil16(bytes->size()));
  record_pipeline_operation_path(PATH_VECTOR);
  return true;
}

bool native_chops_affine_in_place(DynamicImage& first, const DynamicImage& second,
                                  const ModeText& mode, bool subtract, double scale, double offset) {
  const auto c = matched_layout(first, second, mode);
  if (!c || !finite(scale) || !finite(offset)) return false;
  const std::uint64_t row = std::uint64_t{first.width()} * *c;
  const std::uint32_t h = first.height();
  auto bytes = first.as_bytes_mut();
  if (!bytes) return false;
  // This test must come before the row test: an image of width 0 has a row of 0 bytes and would
  // otherwise be declined instead of counted as done.
  if (bytes->empty()) {
    record_pipeline_operation_path(PATH_NATIVE_COPY);
    return true;
  }
  if (row < 8) return false;
  const float s = raster::traits::f64_to_f32(scale);
  const float o = raster::traits::f64_to_f32(offset);
  const std::uint8_t* b = second.as_bytes().data();
  for (std::uint64_t y = 0; y < h; ++y) {
    std::uint8_t* a = bytes->data() + y * row;
    chops_affine_row(subtract, a, b + y * row, a, row, s, o);
  }
  record_pipeline_operation_vector_blocks(row / 8 * h);
  record_pipeline_operation_scalar_tail(row % 8 * h);
  record_pipeline_operation_path(PATH_VECTOR);
  return true;
}

// Works on bare spans, so the shape is passed in and both lengths are checked against it before a
// is overwritten. Empty spans succeed with the vector path recorded but no blocks.
bool apply_native_blend_rows_in_place(std::span<std::uint8_t> a, std::span<const std::uint8_t> b,
                                      std::uint32_t width, std::uint32_t height, std::uint8_t c,
                                      bool screen) {
  std::uint64_t len;
  if (__builtin_mul_overflow(std::uint64_t{width} * height, std::uint64_t{c}, &len)) return false;
  if (a.size() != b.size() || a.size() != len) return false;
  chops_rule_bytes(screen ? ByteRule::Screen : ByteRule::Multiply, a.data(), b.data(), a.data(),
                   a.size());
  if (!a.empty()) record_pipeline_operation_vector_blocks(ceil16(a.size()));
  record_pipeline_operation_path(PATH_VECTOR);
  return true;
}

namespace {

// The caller must hold the returned shared pointer while a kernel runs, since the kernels take raw
// pointers into its bytes.
Result<std::shared_ptr<const DynamicImage>> operand_pixels(const SharedImage& image) {
  if (!image) return fail(ZudError::value("channel operation has no second image"));
  return image->materialized_shared();
}

constexpr std::string_view CHOPS_REFUSAL = "SIMD Chops requires matching native byte layouts";

template <class T, ByteRule Rule>
Result<DynamicImage> rule_adapter(const DynamicImage& image, const PipelineOp& op,
                                  const ModeText& mode) {
  auto r = expect_op<T>(op);
  if (!r) return fail(r.error());
  auto second = operand_pixels((*r)->image);
  if (!second) return fail(second.error());
  // Three outcomes are kept apart: an error is passed on, none becomes a not-implemented refusal,
  // and an image is moved out.
  auto out = native_chops_rule(Rule, image, **second, mode);
  if (!out) return fail(out.error());
  if (!*out) return fail(ZudError::not_implemented(std::string(CHOPS_REFUSAL)));
  return std::move(**out);
}

template <class T>
Result<DynamicImage> scaled_adapter(const DynamicImage& image, const PipelineOp& op,
                                    const ModeText& mode) {
  constexpr bool subtract = std::is_same_v<T, op::Subtract>;
  auto r = expect_op<T>(op);
  if (!r) return fail(r.error());
  auto second = operand_pixels((*r)->image);
  if (!second) return fail(second.error());
  // -0.0 == 0.0, so a negative zero offset takes the saturating path too.
  if ((*r)->scale == 1.0 && (*r)->offset == 0.0) {
    // With scale 1 and offset 0 the scaled formula is just the clamped sum or difference, so the
    // byte rule can answer, and it also takes rows under 8 bytes. If it declines, the scaled
    // kernel is still tried and the refusal text comes from there.
    auto fast = native_chops_rule(subtract ? ByteRule::Subtract : ByteRule::Add, image, **second, mode);
    if (!fast) return fail(fast.error());
    if (*fast) return std::move(**fast);
  }
  auto out = native_chops_affine(subtract, image, **second, mode, (*r)->scale, (*r)->offset);
  if (!out) return fail(out.error());
  if (!*out)
    return fail(ZudError::not_implemented(common::format(
        "SIMD {} is unsupported for the validated image layout/parameters", subtract ? "Subtract" : "Add")));
  return std::move(**out);
}

}  // namespace

namespace {

// The image takes channel operations, and the operand's mode implies the same
// channel count and its size is the image's.
bool operands_match(const DynamicImage& image, const SharedImage& operand, const ModeText& mode) {
  // Compares mode and size as the operand's handle reports them and does not ask for its pixels
  // here. A handle that is null, or that yields no mode or size, does not match.
  const auto c = native_chops_layout(image.variant(), mode);
  if (!c || !operand) return false;
  const auto m = operand->mode();
  if (!m) return false;
  const auto oc = logical_byte_channels(*m);
  if (!oc || *oc != *c) return false;
  const auto size = operand->size();
  return size && *size == image.dimensions();
}

bool operands_match(const SimdShape& shape, const SharedImage& operand, const ModeText& mode) {
  const auto c = shape_native_chops_channels(shape.kind, mode);
  if (!c || !operand) return false;
  const auto m = operand->mode();
  if (!m) return false;
  const auto oc = logical_byte_channels(*m);
  const auto size = operand->size();
  return oc && *oc == *c && size && *size == std::pair{shape.width, shape.height};
}

// What the kernels need of the first image: its exact length (the byte rules)
// and rows of at least 8 bytes or no pixels (the scaled rule).
struct Quantities {
  bool exact = false;
  bool scaled = false;
};

// Leaves both flags false when the storage and mode have no layout. A row product that mul32
// cannot give also leaves scaled false.
Quantities quantities(const DynamicImage& image, const ModeText& mode) {
  const auto c = native_chops_layout(image.variant(), mode);
  if (!c) return {};
  Quantities q;
  q.exact = exact_length_for(image, *c);
  if (image.width() != 0 && image.height() != 0) {
    const auto row = mul32(image.width(), *c);
    q.scaled = row && *row >= 8;
  } else {
    // With a side of 0 there is no row to measure, so the buffer must be empty instead.
    q.scaled = image_byte_length(image) == 0;
  }
  return q;
}

Quantities quantities(const SimdShape& s, const ModeText& mode) {
  const auto c = shape_native_chops_channels(s.kind, mode);
  if (!c) return {};
  // A shape without pixels suits both kernels, as each answers it with a copy.
  if (s.empty()) return {true, true};
  const auto row = mul32(s.width, *c);
  return {product32(s, *c), row && *row >= 8};
}

// One rule body for both subjects: a concrete image or a shape.
template <class T, class Subject>
bool scaled_rule(const Subject& subject, const PipelineOp& op, const ModeText& mode) {
  const T& o = *op.get_if<T>();
  if (!finite(o.scale) || !finite(o.offset)) return false;
  if (!operands_match(subject, o.image, mode)) return false;
  const Quantities q = quantities(subject, mode);
  // Mirrors the adapter's choice of kernel: a 4 × 1 "L" image passes with scale 1 and offset 0,
  // where the exact length is enough, but fails with scale 2 because its row has fewer than 8
  // bytes.
  return o.scale == 1.0 && o.offset == 0.0 ? q.exact : q.scaled;
}

template <class T, class Subject>
bool byte_rule(const Subject& subject, const PipelineOp& op, const ModeText& mode) {
  return quantities(subject, mode).exact && operands_match(subject, op.get_if<T>()->image, mode);
}

// Add and Subtract run in place on a buffer the batch owns.
template <class T>
bool scaled_in_place_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  // The operand is not looked at here; scaled_in_place tests its handle, and the kernel it calls
  // compares the pair and returns false on a mismatch.
  const T& o = *op.get_if<T>();
  if (!finite(o.scale) || !finite(o.offset)) return false;
  const auto c = native_chops_layout(image.variant(), mode);
  if (!c) return false;
  if (image.width() == 0 || image.height() == 0) return image.as_bytes().empty();
  const auto row = mul32(image.width(), *c);
  return row && *row >= 8;
}

template <class T>
Result<bool> scaled_in_place(DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  constexpr bool subtract = std::is_same_v<T, op::Subtract>;
  const T& o = *op.get_if<T>();
  if (!o.image) return false;
  const auto c = native_chops_layout(image.variant(), mode);
  const auto row = c ? mul32(image.width(), *c) : std::nullopt;
  const bool wide = row && *row >= 16;
  // Rows of 8 to 15 bytes go to the scaled kernel even with scale 1 and offset 0. The pixels come
  // out the same, but the block and tail counts are then the per-row ones.
  const bool saturating = o.scale == 1.0 && o.offset == 0.0 && image.height() != 0 && wide;
  auto operand = o.image->materialized_shared();
  if (!operand) return fail(operand.error());
  if (saturating) return native_chops_bytewise_in_place(image, **operand, mode, subtract);
  return native_chops_affine_in_place(image, **operand, mode, subtract, o.scale, o.offset);
}

template <class T>
constexpr SimdOp scaled_row() {
  // The entries are positional: kind, adapter, rule on an image, rule on a shape, in-place rule,
  // in-place kernel. The two in-place entries belong together, as the rule vouches for the row
  // width that the kernel needs.
  return {T::KIND,
          scaled_adapter<T>,
          scaled_rule<T, DynamicImage>,
          scaled_rule<T, SimdShape>,
          scaled_in_place_rule<T>,
          scaled_in_place<T>};
}
template <class T, ByteRule Rule>
constexpr SimdOp byte_row() {
  // The in-place entries are left at their defaults, so these operations offer just the
  // out-of-place adapter.
  return {T::KIND, rule_adapter<T, Rule>, byte_rule<T, DynamicImage>, byte_rule<T, SimdShape>};
}

constexpr SimdOp ROWS[] = {
    scaled_row<op::Add>(),
    scaled_row<op::Subtract>(),
    byte_row<op::Multiply, ByteRule::Multiply>(),
    byte_row<op::Screen, ByteRule::Screen>(),
    byte_row<op::Darker, ByteRule::Darker>(),
    byte_row<op::Lighter, ByteRule::Lighter>(),
    byte_row<op::Difference, ByteRule::Difference>(),
    byte_row<op::Overlay, ByteRule::Overlay>(),
    byte_row<op::HardLight, ByteRule::HardLight>(),
    byte_row<op::SoftLight, ByteRule::SoftLight>(),
    byte_row<op::AddModulo, ByteRule::AddModulo>(),
    byte_row<op::SubtractModulo, ByteRule::SubtractModulo>(),
    byte_row<op::LogicalAnd, ByteRule::LogicalAnd>(),
    byte_row<op::LogicalOr, ByteRule::LogicalOr>(),
    byte_row<op::LogicalXor, ByteRule::LogicalXor>(),
};

}  // namespace

// ROWS has static storage, so the span stays valid for the whole run.
std::span<const SimdOp> chops_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
