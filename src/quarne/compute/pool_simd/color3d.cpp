/*
 * Applies 3-D colour tables to whole images and makes gaussian noise images. A table operation
 * passes the admission test, has its table prepared, goes through lut8 in groups of eight pixels,
 * and finishes the last px mod 8 pixels with the CPU's own interpolation. Both paths must agree to
 * the bit, alpha included. Noise has no kernel here: the shared generator fills the bytes and the
 * adapter wraps them as a one-channel image. The rows at the end bind both operations to their
 * adapters, to the image and shape tests that routing asks, and to the shape the result has.
 */
#include "quarne/compute/pool_simd/color3d.h"

#include <cmath>
#include <hwy/highway.h>

#include "common/format.h"
#include "quarne/compute/pool_cpu/ops/color_lut.h"
#include "quarne/compute/pool_cpu/ops/spread_noise.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using pool_cpu::ops::color_lut::PreparedLut;
using raster::DynamicImage;
using V = raster::DynamicVariant;

namespace {

using DI = hn::Full128<std::int32_t>;
using DU = hn::Full128<std::uint32_t>;
using VI = hn::Vec128<std::int32_t>;

// Bytes per pixel of the input modes the tables take, else 0.
unsigned input_bytes(Mode m) {
  if (m == Mode::RGB) return 3;
  if (m == Mode::RGBA || m == Mode::CMYK) return 4;
  return 0;
}
// Targets are limited to the modes the input takes, so 0 again means a mode that is refused.
unsigned target_channels(Mode m) { return input_bytes(m); }

// Weighted mean in 15-bit fixed point: a = 0, b = 100, w = 16384 gives 1638400 >> 15 = 50. The two
// weights sum to 32768, so with operands in the int16 range the sum stays within 2^30 in magnitude
// and cannot overflow 32 bits. The shift is arithmetic and rounds down, for negative values too.
inline VI lerp4(VI a, VI b, VI w) {
  const DI d;
  return hn::ShiftRight<15>(hn::Add(hn::Mul(a, hn::Sub(hn::Set(d, 32768), w)), hn::Mul(b, w)));
}

// Eight pixels of b bytes at src into k output bytes each at dst.
void lut8(const PreparedLut& lut, const std::uint8_t* src, unsigned b, std::uint8_t* dst, unsigned k) {
  const DU du;
  const DI di;
  alignas(16) std::uint32_t rgb[3][8];
  for (unsigned i = 0; i < 8; ++i)
    for (unsigned c = 0; c < 3; ++c) rgb[c][i] = src[i * b + c];
  // base[i] is the table offset of the lowest corner of pixel i's cell. It is worked out once and
  // shared by all output channels, which add c to it.
  alignas(16) std::uint32_t base[8];
  alignas(16) std::int32_t wr[8], wg[8], wb[8];
  const std::uint32_t scales[3] = {lut.scale_r, lut.scale_g, lut.scale_b};
  const std::uint32_t strides[3] = {static_cast<std::uint32_t>(lut.channels),
                                    static_cast<std::uint32_t>(lut.stride_g),
                                    static_cast<std::uint32_t>(lut.stride_b)};
  std::int32_t* weights[3] = {wr, wg, wb};
  for (unsigned h = 0; h < 8; h += 4) {
    auto at = hn::Zero(du);
    for (unsigned c = 0; c < 3; ++c) {
      // p = scale × x: grid index p >> 18, 15-bit fraction (p >> 3) & 0x7FFF.
      const auto p = hn::Mul(hn::Load(du, rgb[c] + h), hn::Set(du, scales[c]));
      // With p = 655360, which is 2.5 × 2^18, the grid index is 2 and the fraction is 81920 &
      // 0x7FFF = 16384, one half. The scales must keep the index below the last grid point,
      // because the corner one step further is read on each axis.
      at = hn::Add(at, hn::Mul(hn::ShiftRight<18>(p), hn::Set(du, strides[c])));
      hn::Store(hn::BitCast(di, hn::And(hn::ShiftRight<3>(p), hn::Set(du, 0x7FFF))), di, weights[c] + h);
    }
    hn::Store(at, du, base + h);
  }
  const std::size_t ch = lut.channels, dy = lut.stride_g, dz = lut.stride_b;
  // Bit 0 of the corner number steps along red, bit 1 along green, bit 2 along blue. The pairing
  // of T(j) below depends on this order.
  const std::size_t corner[8] = {0, ch, dy, dy + ch, dz, dz + ch, dz + dy, dz + dy + ch};
  for (std::size_t c = 0; c < ch; ++c) {
    alignas(16) std::int32_t t[8][8];
    for (unsigned i = 0; i < 8; ++i) {
      const std::int16_t* q = lut.table.data() + base[i] + c;
      // Table entries are fetched one by one and stored transposed, so that t[j] holds corner j of
      // eight pixels side by side, ready for two four-lane loads.
      for (unsigned j = 0; j < 8; ++j) t[j][i] = q[corner[j]];
    }
    alignas(16) std::int32_t v[8];
    for (unsigned h = 0; h < 8; h += 4) {
      auto T = [&](unsigned j) { return hn::Load(di, t[j] + h); };
      const VI fr = hn::Load(di, wr + h), fg = hn::Load(di, wg + h), fb = hn::Load(di, wb + h);
      const VI c00 = lerp4(T(0), T(1), fr), c10 = lerp4(T(2), T(3), fr);
      const VI c01 = lerp4(T(4), T(5), fr), c11 = lerp4(T(6), T(7), fr);
      // Red has been blended within the four edges; green now joins edges of equal blue, and blue
      // comes last. Every lerp4 rounds down, so another axis order could change the result.
      const VI e = lerp4(lerp4(c00, c10, fg), lerp4(c01, c11, fg), fb);
      // Entries carry 6 fraction bits, and adding 32 rounds to nearest: 8160 is 127.5 and gives
      // 8192 >> 6 = 128. The clamp that follows is needed because entries may lie outside 0..255.
      const VI out = hn::ShiftRight<6>(hn::Add(e, hn::Set(di, 32)));
      hn::Store(hn::Min(hn::Max(out, hn::Zero(di)), hn::Set(di, 255)), di, v + h);
    }
    for (unsigned i = 0; i < 8; ++i) dst[i * k + c] = static_cast<std::uint8_t>(v[i]);
  }
  // A three-channel table leaves the fourth output byte unwritten, so it comes from the source or
  // becomes 255. A four-channel table has already written it.
  if (k == 4 && ch == 3)
    for (unsigned i = 0; i < 8; ++i) dst[i * k + 3] = b == 4 ? src[i * b + 3] : 255;
}

}  // namespace

bool color3dlut_supported_for_image(const DynamicImage& image, std::uint32_t size1, std::uint32_t size2,
                                    std::uint32_t size3, std::size_t table_len, std::uint32_t channels,
                                    Mode input, Mode target, const ModeText& mode) {
  const unsigned b = input_bytes(input), k = target_channels(target);
  if (b == 0 || k == 0) return false;
  if (mode && *mode != input) return false;
  const V want = b == 3 ? V::ImageRgb8 : V::ImageRgba8;
  if (image.variant() != want) return false;
  // Below two grid points an axis has no second corner to blend with.
  auto in_range = [](std::uint32_t s) { return s >= 2 && s <= 65; };
  if (!in_range(size1) || !in_range(size2) || !in_range(size3)) return false;
  if (channels != 3 && channels != 4) return false;
  // The table writes its channels straight into the pixel, so a four-channel table cannot serve a
  // three-byte target.
  if (k < channels) return false;
  // The exact length matters because lut8 indexes the table without checking bounds.
  if (table_len != std::size_t{channels} * size1 * size2 * size3) return false;
  std::uint64_t px = std::uint64_t{image.width()} * image.height(), len;
  if (__builtin_mul_overflow(px, std::uint64_t{b}, &len) || image.as_bytes().size() != len) return false;
  // Fewer than eight pixels would never fill one step of lut8.
  return px >= 8;
}

Result<DynamicImage> simd_color3dlut(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::Color3DLut>();
  if (o == nullptr) return fail(ZudError::value("expected Color3DLut op"));
  // A null table counts as length 0, which can't equal the product of the sizes, so the test below
  // refuses it before prepare_lut runs.
  const std::size_t table_len = o->table ? o->table->size() : 0;
  if (!color3dlut_supported_for_image(image, o->size_x, o->size_y, o->size_z, table_len, o->channels,
                                      o->source_mode, o->target_mode, mode))
    return fail(refusal("Color3DLut"));
  const unsigned b = input_bytes(o->source_mode), k = target_channels(o->target_mode);
  const std::uint64_t px = std::uint64_t{image.width()} * image.height();
  std::uint64_t len;
  if (__builtin_mul_overflow(px, std::uint64_t{k}, &len))
    return fail(ZudError::value("SIMD Color3DLut output size overflow"));
  const PreparedLut lut = pool_cpu::ops::color_lut::prepare_lut(*o);
  auto out = raster::zeroed_bytes(static_cast<std::size_t>(len));
  if (!out) return fail(out.error());
  record_pipeline_allocation(len);
  const std::uint8_t* src = image.as_bytes().data();
  std::uint8_t* dst = out->data();
  std::uint64_t i = 0;
  // For 20 pixels this makes two steps, and the loop below handles the last 4.
  for (; i + 8 <= px; i += 8) lut8(lut, src + i * b, b, dst + i * k, k);
  for (; i < px; ++i) {
    pool_cpu::ops::color_lut::interpolate_pixel(lut, src[i * b], src[i * b + 1], src[i * b + 2], dst + i * k);
    // The same alpha rule as in lut8; change both together.
    if (k == 4 && lut.channels == 3) dst[i * k + 3] = b == 4 ? src[i * b + 3] : 255;
  }
  record_pipeline_operation_path(PATH_VECTOR);
  record_pipeline_operation_vector_blocks(px / 8);
  record_pipeline_operation_scalar_tail(px % 8);
  return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(*out), k, false);
}

Result<DynamicImage> simd_effect_noise(const DynamicImage& image, const PipelineOp& op, const ModeText&) {
  const auto* n = op.get_if<op::EffectNoise>();
  if (n == nullptr) return fail(ZudError::value("expected EffectNoise op"));
  // An infinite or NaN sigma and an empty image are refused before any draw, since a refusal after
  // drawing would leave the shared generator advanced.
  if (image.width() == 0 || image.height() == 0 || !std::isfinite(n->sigma))
    return fail(refusal("EffectNoise"));
  // The shared generator, held for the whole image and drawn in the CPU's order.
  auto bytes = pool_cpu::ops::effects::effect_noise_values(image.width(), image.height(), n->sigma,
                                                           n->draws.get());
  if (!bytes) return fail(bytes.error());
  record_pipeline_allocation(bytes->size());
  const std::uint64_t px = std::uint64_t{image.width()} * image.height();
  record_pipeline_operation_path(PATH_VECTOR);
  // Rounded up, with no tail reported: 9 pixels count as 2 blocks.
  record_pipeline_operation_vector_blocks(px / 8 + (px % 8 != 0));
  return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(*bytes), 1, false);
}

namespace {

bool lut_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::Color3DLut>();
  return color3dlut_supported_for_image(image, o->size_x, o->size_y, o->size_z,
                                        o->table ? o->table->size() : 0, o->channels,
                                        o->source_mode, o->target_mode, mode);
}

// The test of color3dlut_supported_for_image put to a shape, before any pixels exist: the kind
// stands in for the variant, and the byte length can't be checked.
bool lut_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto& o = *op.get_if<op::Color3DLut>();
  const Mode source = o.source_mode, target = o.target_mode;
  if (mode && *mode != source) return false;
  // Kind 2 is three bytes a pixel and kind 3 is four.
  const bool source_ok = (source == Mode::RGB && s.kind == 2) ||
                         ((source == Mode::RGBA || source == Mode::CMYK) && s.kind == 3);
  if (!source_ok) return false;
  std::uint32_t target_channels;
  if (target == Mode::RGB)
    target_channels = 3;
  else if (target == Mode::RGBA || target == Mode::CMYK)
    target_channels = 4;
  else
    return false;
  for (const std::uint32_t size : {o.size_x, o.size_y, o.size_z})
    if (size < 2 || size > 65) return false;
  if ((o.channels != 3 && o.channels != 4) || o.channels > target_channels) return false;
  // Formed in 64 bits; with sizes capped at 65 it is at most 65³ × 4 = 1098500.
  const std::uint64_t want = std::uint64_t{o.size_x} * o.size_y * o.size_z * o.channels;
  return o.table && o.table->size() == want && s.pixels() >= 8;
}

// A table changes no dimensions, so the kind alone is replaced.
std::optional<SimdShape> lut_after(const SimdShape& s, const PipelineOp& op) {
  SimdShape n = s;
  const Mode t = op.get_if<op::Color3DLut>()->target_mode;
  n.kind = t == Mode::RGB                      ? 2
           : t == Mode::RGBA || t == Mode::CMYK ? 3
                                                : SHAPE_KIND_OTHER;
  return n;
}

// Must accept exactly what simd_effect_noise accepts, or routing would send it an image it
// refuses.
bool noise_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText&) {
  return std::isfinite(op.get_if<op::EffectNoise>()->sigma) && image.height() != 0 &&
         image.width() != 0;
}

bool noise_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText&) {
  return std::isfinite(op.get_if<op::EffectNoise>()->sigma) && !s.empty();
}

constexpr SimdOp ROWS[] = {
    {.kind = OpKind::Color3DLut,
     .run = simd_color3dlut,
     .image_rule = lut_image_rule,
     .shape_rule = lut_shape_rule,
     .after = lut_after},
    {.kind = OpKind::EffectNoise,
     .run = simd_effect_noise,
     .image_rule = noise_image_rule,
     .shape_rule = noise_shape_rule,
     .after = to_grey_kind},
};

}  // namespace

// The span points at a constant array of static storage, so it stays valid for the whole run.
std::span<const SimdOp> color3d_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
