/*
 * Applies brightness and contrast to 8-bit images by sending the bytes through 256-entry tables
 * or, for a few brightness factors, shifting them right. The table ROWS joins each kernel to its
 * rules, which judge an image or a bare shape from its layout, mode and factor. The copying
 * kernels check the layout again themselves and answer a refusal when it does not suit, so a
 * rule's yes is not the last word. Brightness can also run in place, where false means the image
 * was declined. The contrast tables and the clamp for brightness come from the CPU pool's own
 * code, and the path taken is reported to telemetry.
 */
#include "quarne/compute/pool_simd/enhance.h"

#include <cmath>
#include <cstring>
#include <hwy/highway.h>
#include <vector>

#include "common/format.h"
#include "quarne/compute/pool_cpu/ops/enhance.h"
#include "quarne/compute/pool_simd/byte_rows.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/point_lut.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/traits/primitive.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using raster::DynamicImage;
using V = raster::DynamicVariant;

namespace {

using byte_rows::channel_mask;
using byte_rows::rows16;
using D8 = hn::Full128<std::uint8_t>;
using V8 = hn::Vec128<std::uint8_t>;
constexpr std::size_t L = 16;

// Width and height non-zero, and width × height × c fitting in 32 bits.
bool sized(const DynamicImage& image, std::uint8_t c) {
  // The products are computed only for their overflow flags. The second multiplication reads p, so
  // it must stay behind the first in the && chain.
  std::uint32_t p, n;
  return image.width() != 0 && image.height() != 0 &&
         !__builtin_mul_overflow(image.width(), image.height(), &p) &&
         !__builtin_mul_overflow(p, std::uint32_t{c}, &n);
}

// b >> s on 16 bytes: a 16-bit shift, then the bits that crossed a byte cleared.
inline V8 shift_right(V8 v, unsigned s) {
  // The two bytes of a 16-bit lane shift together, so the upper byte's low bits land in the lower
  // byte. For 0x0103 and s = 1 the lane becomes 0x0081; the mask 0x7F turns the lower byte into
  // 0x01, which is 3 >> 1.
  const hn::Full128<std::uint16_t> d16;
  const auto shifted = hn::BitCast(D8(), hn::ShiftRightSame(hn::BitCast(d16, v), static_cast<int>(s)));
  return hn::And(shifted, hn::Set(D8(), static_cast<std::uint8_t>(0xFF >> s)));
}

std::optional<unsigned> exact_shift(double factor) {
  if (factor == 0.5) return 1;
  if (factor == 0.25) return 2;
  if (factor == 0.125) return 3;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> native_brightness_layout(V v, const ModeText& mode) {
  switch (v) {
    case V::ImageLuma8: return channels_if(mode, {Mode::L}, 1);
    case V::ImageLumaA8: return channels_if(mode, {Mode::LA}, 2);
    case V::ImageRgb8: return channels_if(mode, {Mode::RGB, Mode::YCbCr, Mode::HSV}, 3);
    case V::ImageRgba8: return channels_if(mode, {Mode::RGBA, Mode::CMYK}, 4);
    default: return std::nullopt;
  }
}

// The second number leaves out an alpha channel: LA gives 2 and 1, RGBA 4 and 3, while CMYK counts
// all four bytes as colour. RGBA and CMYK share one variant, so only the mode tells them apart.
std::optional<EnhanceLayout> native_enhance_layout(V v, const ModeText& mode) {
  switch (v) {
    case V::ImageLuma8:
      return no_mode_or_in(mode, {Mode::L}) ? std::optional(EnhanceLayout{1, 1}) : std::nullopt;
    case V::ImageLumaA8:
      return no_mode_or_in(mode, {Mode::LA}) ? std::optional(EnhanceLayout{2, 1}) : std::nullopt;
    case V::ImageRgb8:
      return no_mode_or_in(mode, {Mode::RGB}) ? std::optional(EnhanceLayout{3, 3}) : std::nullopt;
    case V::ImageRgba8:
      if (no_mode_or_in(mode, {Mode::RGBA})) return EnhanceLayout{4, 3};
      if (mode == Mode::CMYK) return EnhanceLayout{4, 4};
      return std::nullopt;
    default: return std::nullopt;
  }
}

// RGBX has to be caught first, because the general layout below declines it. Its fourth byte
// counts as a channel like the others.
std::optional<EnhanceLayout> native_sharpness_layout(V v, const ModeText& mode) {
  if (v == V::ImageRgba8 && mode == Mode::RGBX) return EnhanceLayout{4, 4};
  return native_enhance_layout(v, mode);
}

// Entry i is the clamped product of i and the factor: with 1.5, entry 100 is made from 150.0 and
// entry 200 from 300.0, which is past the byte range.
std::array<std::uint8_t, 256> brightness_lut(double factor) {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = pool_cpu::ops::enhance::clamp_byte(static_cast<double>(i) * factor);
  return t;
}

// Maps every byte through the one table with no channel mask, so an alpha byte would be changed
// too.
void native_all_channel_transform_bytes(std::span<std::uint8_t> bytes,
                                        const std::array<std::uint8_t, 256>& table) {
  const D8 d;
  std::size_t i = 0;
  for (; i + L <= bytes.size(); i += L) native_lut_chunk(bytes.data() + i, table.data(), bytes.data() + i);
  if (i < bytes.size()) {
    // The last bytes go through a padded block so that the 16-byte lookup stays inside the span.
    // Of 20 bytes, 16 are mapped directly and 4 here; the results for the padding are dropped.
    alignas(16) std::uint8_t block[L] = {};
    std::memcpy(block, bytes.data() + i, bytes.size() - i);
    native_lut_chunk(block, table.data(), block);
    std::memcpy(bytes.data() + i, block, bytes.size() - i);
  }
  (void)d;
}

// The early returns of false come before any pixel is written, so a declined image is unchanged.
// When a shift is given the table is not read.
bool native_brightness_transform_in_place(DynamicImage& image, const ModeText& mode,
                                          const std::array<std::uint8_t, 256>& table,
                                          std::optional<unsigned> shift) {
  const auto c = native_brightness_layout(image.variant(), mode);
  if (!c || image.width() == 0 || image.height() == 0) return false;
  auto bytes = image.as_bytes_mut();
  if (!bytes) return false;
  const std::uint64_t row = std::uint64_t{image.width()} * *c;
  const std::uint32_t h = image.height();
  // Blocks are counted per row, so every row is rounded up by itself, unlike the copying kernel,
  // which rounds once for the whole image.
  record_pipeline_operation_vector_blocks(ceil16(row) * h);
  // The flag tells the mask that a fourth byte is ink and not alpha, so CMYK has all its channels
  // scaled.
  const V8 mask = channel_mask(*c, mode == Mode::CMYK);
  if (shift) {
    const unsigned s = *shift & 7;
    rows16(*bytes, row, h, mask, [s](V8 v) { return shift_right(v, s); });
  } else {
    // The lookup works on memory, not registers, so each vector passes through this buffer, which
    // must be aligned for Store and Load.
    alignas(16) std::uint8_t lanes[L];
    rows16(*bytes, row, h, mask, [&](V8 v) {
      hn::Store(v, D8(), lanes);
      native_lut_chunk(lanes, table.data(), lanes);
      return hn::Load(D8(), lanes);
    });
  }
  record_pipeline_operation_path(PATH_VECTOR);
  return true;
}

Result<DynamicImage> simd_brightness(const DynamicImage& image, const PipelineOp& op,
                                     const ModeText& mode) {
  const auto* b = op.get_if<op::Brightness>();
  if (b == nullptr) return fail(ZudError::value("expected Brightness op"));
  const auto c = native_brightness_layout(image.variant(), mode);
  if (!c || !sized(image, *c)) return fail(refusal("Brightness"));
  const std::uint64_t len = image.as_bytes().size();
  const bool cmyk = mode == Mode::CMYK;
  const auto shift = exact_shift(b->factor);
  // Four-channel images skip the shift and use the tables below, where the fourth channel can be
  // kept or mapped by mode. So 0.5 shifts an RGB image but takes the tables for RGBA.
  if (b->factor == 1.0 || (shift && *c != 4)) {
    auto copy = image.clone();
    if (!copy) return copy;
    if (b->factor == 1.0) {
      record_pipeline_operation_path(PATH_NATIVE_COPY);
      return copy;
    }
    auto bytes = copy->as_bytes_mut();
    if (!bytes) return fail(refusal("Brightness"));
    // The whole image is passed as a single row of len bytes, so only its very end can be a
    // partial block.
    rows16(*bytes, len, 1, channel_mask(*c, false), [s = *shift](V8 v) { return shift_right(v, s); });
    record_pipeline_operation_vector_blocks(ceil16(len));
    record_pipeline_operation_path(PATH_VECTOR);
    return copy;
  }
  // Every channel through the table, the kept alpha through the identity.
  const auto table = brightness_lut(b->factor);
  // One table per channel, channel ch starting at 256 · ch. For RGBA, entries 768 to 1023 are the
  // identity that keeps alpha.
  std::vector<std::uint8_t> tables(256u * *c);
  for (unsigned ch = 0; ch < *c; ++ch) {
    const bool kept = !cmyk && (*c == 2 || *c == 4) && ch == *c - 1u;
    for (unsigned i = 0; i < 256; ++i) tables[256 * ch + i] = kept ? static_cast<std::uint8_t>(i) : table[i];
  }
  auto mapped = native_lut_copy(image, *c, tables);
  // There are two ways to fail: an error from the copy is passed on as it is, while an empty
  // result means the image was not taken and becomes a refusal.
  if (!mapped) return fail(mapped.error());
  if (!*mapped) return fail(refusal("Brightness"));
  record_pipeline_operation_vector_blocks(ceil16(len));
  record_pipeline_operation_path(PATH_VECTOR);
  return std::move(**mapped);
}

Result<DynamicImage> simd_contrast(const DynamicImage& image, const PipelineOp& op,
                                   const ModeText& mode) {
  const auto* k = op.get_if<op::Contrast>();
  if (k == nullptr) return fail(ZudError::value("expected Contrast op"));
  const auto layout = native_enhance_layout(image.variant(), mode);
  // The factor must survive narrowing: 1e39 is finite as a double but beyond single precision, so
  // it is refused. The table itself is still built from the double.
  if (!layout || !std::isfinite(raster::traits::f64_to_f32(k->factor))) return fail(refusal("Contrast"));
  std::uint64_t len;
  // Two 32-bit sizes cannot overflow a 64-bit product, so only the multiplication by the channels
  // needs checking.
  if (__builtin_mul_overflow(std::uint64_t{image.width()} * image.height(),
                             std::uint64_t{layout->channels}, &len) ||
      len < 8 || image.as_bytes().size() != len)
    return fail(refusal("Contrast"));
  const auto base = pool_cpu::ops::enhance::contrast_base(image, mode);
  // The base must have one band per channel, since the tables built from it are applied channel by
  // channel.
  if (!base || base->bands != layout->channels) return fail(refusal("Contrast"));
  const auto tables = pool_cpu::ops::enhance::contrast_lut(*base, k->factor);
  auto mapped = native_lut_copy(image, layout->channels, tables);
  if (!mapped) return fail(mapped.error());
  if (!*mapped) return fail(refusal("Contrast"));
  record_pipeline_operation_vector_blocks(native_lut_blocks(image.width(), image.height(), layout->channels));
  record_pipeline_operation_scalar_tail(0);
  record_pipeline_operation_path(PATH_VECTOR);
  return std::move(**mapped);
}

Result<DynamicImage> simd_color_saturation(const DynamicImage&, const PipelineOp& op, const ModeText&) {
  if (!op.is<op::ColorSaturation>()) return fail(ZudError::value("expected ColorSaturation op"));
  // No saturation kernel: declined for every image so routing keeps it on the CPU.
  return fail(refusal("ColorSaturation"));
}

namespace {

// The op must hold a T, as the pointer is dereferenced without a test. ROWS keeps this by pairing
// each use with the matching kind.
template <class T>
double factor_of(const PipelineOp& op) {
  return op.get_if<T>()->factor;
}

bool brightness_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto c = native_brightness_layout(image.variant(), mode);
  return c && sized(image, *c) && std::isfinite(factor_of<op::Brightness>(op));
}

// The brightness kernel's own layout, which takes "YCbCr" and "HSV" too.
bool brightness_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto c = native_brightness_layout(shape_variant(s.kind), mode);
  return c && !s.empty() && product32(s, *c) && std::isfinite(factor_of<op::Brightness>(op));
}

bool brightness_in_place_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  const auto c = native_brightness_layout(image.variant(), mode);
  return c && sized(image, *c);
}

// True means the image now holds the result, which for a factor of 1.0 is reached without touching
// a byte.
Result<bool> brightness_in_place(DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const double factor = factor_of<op::Brightness>(op);
  if (factor == 1.0) {
    record_pipeline_operation_path(PATH_NATIVE_COPY);
    return true;
  }
  // Halving, quartering and eighthing the grey of "LA" are exact shifts; every
  // other case maps through the CPU's own table of i × factor.
  std::optional<unsigned> shift;
  if (image.variant() == V::ImageLumaA8 && no_mode_or_in(mode, {Mode::LA}))
    shift = exact_shift(factor);
  return native_brightness_transform_in_place(image, mode, brightness_lut(factor), shift);
}

// Finite in single precision, as the kernel takes it.
bool contrast_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  // Repeats the kernel's checks on layout, factor and length, but not the one on the contrast
  // base, so the kernel may still refuse an image accepted here.
  const auto layout = native_enhance_layout(image.variant(), mode);
  if (!layout || !std::isfinite(raster::traits::f64_to_f32(factor_of<op::Contrast>(op))))
    return false;
  const auto len = mul64(std::uint64_t{image.width()} * image.height(), layout->channels);
  return len && *len >= 8 && image.as_bytes().size() == *len;
}

// Contrast and colour saturation by shape; saturation has no kernel, so its
// image rule declines every image.
template <class T>
bool enhance_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  // Looser than the contrast image rule, since it also takes HSV. The byte count must fit 32 bits
  // and reach 8: two RGB pixels make 6 and fail, three make 9 and pass.
  const auto c = kind_table(s.kind, mode, {Mode::L}, {Mode::LA}, {Mode::RGB, Mode::HSV},
                            {Mode::RGBA, Mode::CMYK});
  const auto n = c ? mul32(s.pixels(), *c) : std::nullopt;
  return std::isfinite(factor_of<T>(op)) && n && *n >= 8;
}

bool never(const DynamicImage&, const PipelineOp&, const ModeText&) { return false; }

// Only brightness fills the last two fields; the other rows leave them at their defaults and offer
// no in-place form.
constexpr SimdOp ROWS[] = {
    {OpKind::Brightness, simd_brightness, brightness_image_rule, brightness_shape_rule,
     brightness_in_place_rule, brightness_in_place},
    {OpKind::Contrast, simd_contrast, contrast_image_rule, enhance_shape_rule<op::Contrast>},
    {OpKind::ColorSaturation, simd_color_saturation, never,
     enhance_shape_rule<op::ColorSaturation>},
};

}  // namespace

std::span<const SimdOp> enhance_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
