/*
 * Turns 8-bit images into one grey byte a pixel, and grey images into RGB through lookup tables.
 * simd_grayscale asks native_grayscale_layout for a channel count, then lets the mode choose
 * between the weighted kernels, the CMYK kernel, a plain pick of the first channel and a detour
 * through straight alpha. Each route yields a NativeConvertOutput, whose counts are recorded once
 * at the end; simd_colorize records its own. The ROWS table ties both entry points to the rules
 * that judge an image or a bare shape beforehand.
 */
#include "quarne/compute/pool_simd/grey.h"

#include <cstring>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/color/pixel_rows.h"
#include "quarne/compute/pool_cpu/ops/color.h"
#include "quarne/compute/pool_cpu/ops/imageops_kernels.h"
#include "quarne/compute/pool_simd/byte_planes.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/point_lut.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raw_bytes.h"
#include "quarne/resample/passes.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
using V = raster::DynamicVariant;

namespace {

// From this many pixels on, the CMYK kernel walks row by row. The grey bytes are the same either
// way, but the block count is then taken per row and multiplied by the height.
constexpr std::uint64_t ROW_WALK_PIXELS = 262'144;

// Grey of n CMYK pixels at s into o: the grey of (nk − d(nk·C),
// nk − d(nk·M), nk − d(nk·Y)) with nk = 255 − K.
void cmyk_grey_run(const std::uint8_t* s, std::uint8_t* o, std::size_t n) {
  // A product such as 255 × 255 = 65025 needs 16 bits, so each plane of a vector is worked on as a
  // low and a high half of wider lanes, and narrow joins the two grey halves into bytes again.
  planes::map<4, 1>(s, o, n, [](const planes::V8 (&v)[4], planes::V8 (&g)[4]) {
    planes::V16 lo[3], hi[3];
    planes::cmyk_rgb16(v, lo, hi);
    g[0] = planes::narrow(planes::grey16(lo[0], lo[1], lo[2]), planes::grey16(hi[0], hi[1], hi[2]));
  });
}

Result<raster::ByteSamples> grey_buffer(std::uint64_t n) {
  // Every kernel writes the whole plane.
  auto out = raster::uninit_bytes(static_cast<std::size_t>(n));
  if (out) record_pipeline_allocation(n);
  return out;
}

}  // namespace

// The count alone does not settle the kernel: "CMYK" and "RGBa" answer 4 and "YCbCr" answers 3
// like their plain neighbours, so simd_grayscale has to branch on the mode before it uses the
// count.
std::optional<std::uint8_t> native_grayscale_layout(V v, const ModeText& mode) {
  switch (v) {
    case V::ImageLuma8: return channels_if(mode, {Mode::L}, 1);
    case V::ImageLumaA8: return channels_if(mode, {Mode::LA}, 2);
    case V::ImageRgb8: return channels_if(mode, {Mode::RGB, Mode::YCbCr}, 3);
    case V::ImageRgba8:
      return channels_if(mode, {Mode::RGBA, Mode::RGBX, Mode::RGBa, Mode::CMYK}, 4);
    default: return std::nullopt;
  }
}

Result<std::optional<NativeConvertOutput>> native_grayscale_bytes(const DynamicImage& image, unsigned c) {
  if (c < 1 || c > 4) return std::nullopt;
  std::uint64_t n = std::uint64_t{image.width()} * image.height(), len;
  // The product of two 32-bit sizes fits in 64 bits, but times c it may not, so only this step is
  // checked for overflow.
  if (__builtin_mul_overflow(n, std::uint64_t{c}, &len) || image.as_bytes().size() != len)
    return std::nullopt;
  auto out = grey_buffer(n);
  if (!out) return fail(out.error());
  const std::uint8_t* s = image.as_bytes().data();
  NativeConvertOutput r;
  switch (c) {
    // An empty image may have null data, which memcpy must not be given even for zero bytes.
    case 1: if (n != 0) std::memcpy(out->data(), s, n); break;
    case 2: pool_cpu::ops::imageops::gather_bytes(s, out->data(), n, 2, 0); break;
    // The colour subsystem's 128-bit grey rows: the same formula and bytes.
    case 3: color::rows::grey_rgb(s, out->data(), n, 32768, color::rows::Path::Vector128); break;
    default: color::rows::grey_rgba(s, out->data(), n, 32768, color::rows::Path::Vector128); break;
  }
  // A plain copy keeps zero blocks, and simd_grayscale turns that zero into the scalar path.
  if (c != 1) r.vector_blocks = ceil16(n);
  r.bytes = std::move(*out);
  return std::optional<NativeConvertOutput>(std::move(r));
}

Result<std::optional<NativeConvertOutput>> native_cmyk_grayscale_bytes(const DynamicImage& image) {
  const std::uint64_t w = image.width(), h = image.height(), n = w * h;
  // The bound on n is tested before 4 × n is formed: at n = 2^62 the product would wrap to 0 and
  // match an empty buffer.
  if (image.variant() != V::ImageRgba8 || n >= (std::uint64_t{1} << 62) || image.as_bytes().size() != 4 * n)
    return std::nullopt;
  auto out = grey_buffer(n);
  if (!out) return fail(out.error());
  const std::uint8_t* s = image.as_bytes().data();
  NativeConvertOutput r;
  if (n < ROW_WALK_PIXELS) {
    cmyk_grey_run(s, out->data(), n);
    r.vector_blocks = ceil16(n);
  } else {
    for (std::uint64_t y = 0; y < h; ++y) cmyk_grey_run(s + 4 * w * y, out->data() + w * y, w);
    r.vector_blocks = ceil16(w) * h;
  }
  r.bytes = std::move(*out);
  return std::optional<NativeConvertOutput>(std::move(r));
}

void native_colorize_lut_chunk(const std::uint8_t* grey, const std::uint8_t* table, std::uint8_t* out) {
  native_lut_chunk(grey, table, out);
}

Result<DynamicImage> simd_grayscale(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  // Without a mode this optional equals none of the modes compared below, so the layout's channel
  // count picks the kernel.
  const std::optional<Mode> m = mode;
  const auto c = native_grayscale_layout(image.variant(), mode);
  if (!c) return fail(refusal("Grayscale"));
  Result<std::optional<NativeConvertOutput>> grey = std::nullopt;
  if (m == Mode::CMYK) {
    grey = native_cmyk_grayscale_bytes(image);
  } else if (m == Mode::YCbCr) {
    if (image.width() == 0 || image.height() == 0) {
      // Empty, as every other layout gives it.
      grey = native_grayscale_bytes(image, 3);
    } else {
      auto dims = CheckedDims::create(image.width(), image.height(), 3);
      if (!dims || dims->byte_len != image.as_bytes().size()) return fail(refusal("Grayscale"));
      // Channel 0 of YCbCr is already the luminance, so it is picked out without any weighting.
      auto g = pool_cpu::ops::imageops::gather_native_channel(image.as_bytes(), 3, 0);
      NativeConvertOutput r;
      r.bytes = raster::ByteSamples(g.plane.begin(), g.plane.end());
      record_pipeline_allocation(r.bytes.size());
      r.vector_blocks = g.vector_block_count;
      r.scalar_tail = g.scalar_tail_count;
      grey = std::optional<NativeConvertOutput>(std::move(r));
    }
  } else if (m == Mode::RGBa) {
    // The grey weights are meant for straight colour; premultiplied samples are scaled down by
    // alpha and would come out too dark.
    auto straight = resample::unpremultiply_alpha(image);
    if (!straight) return fail(straight.error());
    grey = native_grayscale_bytes(*straight, 4);
  } else {
    grey = native_grayscale_bytes(image, *c);
  }
  if (!grey) return fail(grey.error());
  // The outer failure above is an error to pass on. An empty optional inside means that the buffer
  // did not fit the layout, which becomes a refusal instead.
  if (!*grey) return fail(refusal("Grayscale"));
  auto& g = **grey;
  record_pipeline_operation_path(g.vector_blocks == 0 ? PATH_SCALAR_CONTROL : PATH_VECTOR);
  record_pipeline_operation_vector_blocks(g.vector_blocks);
  record_pipeline_operation_scalar_tail(g.scalar_tail);
  return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(g.bytes), 1,
                                                    true);
}

Result<DynamicImage> simd_colorize(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto* k = op.get_if<op::Colorize>();
  if (k == nullptr) return fail(ZudError::value("expected Colorize op"));
  if (!no_mode_or_in(mode, {Mode::L})) return fail(refusal("Colorize"));
  const std::uint64_t n = std::uint64_t{image.width()} * image.height();
  // Empty images are refused here, which is why the final wrap can do without allowing them.
  if (image.variant() != V::ImageLuma8 || n == 0 || image.as_bytes().size() != n)
    return fail(refusal("Colorize"));
  const auto tables = pool_cpu::ops::imageops::colorize_lut(k->black, k->white, k->mid, k->blackpoint,
                                                            k->midpoint, k->whitepoint);
  auto out = raster::zeroed_bytes(static_cast<std::size_t>(3 * n));
  if (!out) return fail(out.error());
  record_pipeline_allocation(3 * n);
  native_lut_spread(image.as_bytes().data(), out->data(), static_cast<std::size_t>(n), 3, tables.data());
  record_pipeline_operation_path(PATH_VECTOR);
  record_pipeline_operation_vector_blocks(4 * ceil16(n));
  return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(*out), 3,
                                                    false);
}

namespace {

bool grayscale_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  const auto c = native_grayscale_layout(image.variant(), mode);
  return c && exact_length_for(image, *c);
}

// By shape "HSV" passes too.
bool grayscale_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText& mode) {
  // A shape carries no bytes, so the length cannot be compared as in the image rule; only the size
  // computed from the shape is tested.
  const auto c = kind_table(s.kind, mode, {Mode::L}, {Mode::LA},
                            {Mode::RGB, Mode::HSV, Mode::YCbCr},
                            {Mode::RGBA, Mode::RGBX, Mode::RGBa, Mode::CMYK});
  return c && mul32(s.pixels(), *c).has_value();
}

bool colorize_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  return image.variant() == V::ImageLuma8 && no_mode_or_in(mode, {Mode::L}) && image.width() != 0 &&
         image.height() != 0 && exact_length_for(image, 1);
}

bool colorize_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText& mode) {
  return s.kind == 0 && no_mode_or_in(mode, {Mode::L}) && !s.empty();
}

// Both operations can change the bytes a pixel, 3 to 1 or 1 to 3, so neither row offers an
// in-place kernel; after tells which kind comes out.
constexpr SimdOp ROWS[] = {
    {.kind = OpKind::Grayscale,
     .run = simd_grayscale,
     .image_rule = grayscale_image_rule,
     .shape_rule = grayscale_shape_rule,
     .after = to_grey_kind},
    {.kind = OpKind::Colorize,
     .run = simd_colorize,
     .image_rule = colorize_image_rule,
     .shape_rule = colorize_shape_rule,
     .after = to_rgb_kind},
};

}  // namespace

std::span<const SimdOp> grey_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
