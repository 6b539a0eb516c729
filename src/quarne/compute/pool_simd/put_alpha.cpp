/*
 * Gives an image a new alpha channel, from one value or from an 8-bit grey image with as many
 * pixels. Both entry points wrap their alpha in an AlphaSource, so the roads below them work the
 * same for either. Storage that already ends its pixels in alpha can be copied and have that byte
 * overwritten, RGB can go through the vector widener, and the rest goes to the general road, which
 * also converts CMYK. ROWS ties each entry point to its admission rules and to the function that
 * gives the shape it leaves.
 */
#include "quarne/compute/pool_simd/put_alpha.h"

#include <cstring>
#include <hwy/highway.h>

#include "quarne/color/pixel_rows.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;

namespace {

using raster::DynamicImage;
using V = raster::DynamicVariant;

// In pixels: at four bytes each this caps a dedicated road's output at 2^30 bytes.
constexpr std::uint64_t DEDICATED_LIMIT = std::uint64_t{1} << 28;
// 262144 pixels, such as 512 × 512. From here on RGB input is widened row by row; below it
// PutAlpha widens the image as one run and PutAlphaData takes the general road.
constexpr std::uint64_t ROW_ROAD_PIXELS = 0x40000;

// The alpha of pixel i: one value, or byte i of an alpha plane.
struct AlphaSource {
  // Borrowed, and must outlive the call. When it is set, value is ignored and at(i) needs i below
  // the plane's length.
  const std::uint8_t* plane = nullptr;
  std::uint8_t value = 0;
  std::uint8_t at(std::uint64_t i) const { return plane ? plane[i] : value; }
};

// RGB pixels widened to RGBA with their alphas, four a vector step.
void rgb_row_with(const std::uint8_t* src, std::uint8_t* out, std::uint64_t n,
                  const AlphaSource& a) {
  if (!a.plane) return simd_put_alpha_rgb_row(src, out, n, a.value);
  // The kernel takes a single alpha, so it writes 0 as a placeholder and the loop below overwrites
  // every fourth byte from the plane.
  simd_put_alpha_rgb_row(src, out, n, 0);
  for (std::uint64_t i = 0; i < n; ++i) out[4 * i + 3] = a.plane[i];
}

// The general road: n pixels of in_c bytes to out_c bytes, the colour
// bytes kept (or CMYK turned into RGB) and the alpha last.
void write_pixels(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n, unsigned in_c,
                  unsigned out_c, bool cmyk, const AlphaSource& a) {
  if (cmyk) {
    constexpr std::uint64_t STEP = 64;
    // Converting in runs of 64 pixels keeps this scratch at 192 bytes whatever n is. For n = 100
    // the runs are 64 and 36 pixels.
    std::uint8_t rgb[3 * STEP];
    for (std::uint64_t i = 0; i < n; i += STEP) {
      const std::uint64_t k = std::min(STEP, n - i);
      color::rows::cmyk_to_rgb(in + 4 * i, rgb, k);
      for (std::uint64_t j = 0; j < k; ++j) {
        std::memcpy(out + 4 * (i + j), rgb + 3 * j, 3);
        out[4 * (i + j) + 3] = a.at(i + j);
      }
    }
    return;
  }
  // The colour bytes are all but the last output byte. One byte in gives two out with 1 kept, and
  // three in gives four out with 3 kept. With two or four in, the old alpha is the byte left
  // behind, because the input still advances by in_c.
  const unsigned keep = out_c - 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::memcpy(out + i * out_c, in + i * in_c, keep);
    out[i * out_c + keep] = a.at(i);
  }
}

struct Checked {
  std::uint64_t pixels = 0;
  unsigned in_c = 0, out_c = 0;
};

// The general road's size checks; none refuses.
std::optional<Checked> general_sizes(const DynamicImage& image, const PutAlphaShape& shape) {
  if (shape.tag == PutAlphaTag::None || shape.input_channels < 1 || shape.input_channels > 4)
    return std::nullopt;
  const unsigned in_c = shape.input_channels, out_c = in_c <= 2 ? 2 : 4;
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  std::uint64_t n;
  // The product with out_c is tested first. in_c is never larger than out_c (1 and 2 go to 2, 3
  // and 4 go to 4), so pixels * in_c cannot overflow once that test has passed.
  if (__builtin_mul_overflow(pixels, out_c, &n) || image.as_bytes().size() != pixels * in_c)
    return std::nullopt;
  return Checked{pixels, in_c, out_c};
}

Result<DynamicImage> general(const DynamicImage& image, const PutAlphaShape& shape,
                             const AlphaSource& a, std::string_view key) {
  const auto c = general_sizes(image, shape);
  // A zero block size has to be refused here because the telemetry below divides by it.
  if (!c || shape.pixels_per_block == 0) return fail(refusal(key));
  auto out = raster::uninit_bytes(c->pixels * c->out_c);
  if (!out) return fail(out.error());
  record_pipeline_allocation(out->size());
  write_pixels(image.as_bytes().data(), out->data(), c->pixels, c->in_c, c->out_c,
               shape.tag == PutAlphaTag::CmykInput, a);
  record_pipeline_operation_vector_blocks(c->pixels / shape.pixels_per_block);
  record_pipeline_operation_scalar_tail(c->pixels % shape.pixels_per_block);
  return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(),
                                                    std::move(*out), c->out_c, false);
}

// Every n-th byte from `first` set to the alpha, over a copy of the image.
Result<DynamicImage> replace_alpha(const DynamicImage& image, unsigned step, const AlphaSource& a) {
  const auto bytes = image.as_bytes();
  auto out = raster::uninit_bytes(bytes.size());
  if (!out) return fail(out.error());
  record_pipeline_allocation(bytes.size());
  // The whole image is copied first so that the loop has to touch only the alpha bytes. An empty
  // image skips the copy, as its pointers may be null.
  if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
  // The bound is the byte length, not width × height, and admits whole pixels only. With step 4
  // the bytes written are 3, 7, 11 and so on. A caller passing a plane must therefore have checked
  // that it holds one byte for each of these pixels.
  for (std::uint64_t i = 0; (i + 1) * step <= out->size(); ++i)
    (*out)[i * step + step - 1] = a.at(i);
  return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(),
                                                    std::move(*out), step, true);
}

// The limit is tested before the multiplication, so pixels * channels cannot wrap. An image
// without pixels does not fit.
bool dedicated_size_fits(const DynamicImage& image, std::uint64_t channels) {
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  return pixels != 0 && pixels <= DEDICATED_LIMIT && image.as_bytes().size() == pixels * channels;
}

// The image must hold exactly three bytes a pixel; both callers check this first. The output bytes
// are the same with or without rows, and only the grouping into vectors differs.
Result<DynamicImage> rgb_road(const DynamicImage& image, const AlphaSource& a, bool rows) {
  const std::uint32_t w = image.width(), h = image.height();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  auto out = raster::uninit_bytes(pixels * 4);
  if (!out) return fail(out.error());
  record_pipeline_allocation(out->size());
  const std::uint8_t* in = image.as_bytes().data();
  if (rows) {
    // y is 64 bits wide, so the row offsets are computed without 32-bit overflow. A plane is moved
    // on by y * w as well, since rgb_row_with counts its pixels from the start of the row.
    for (std::uint64_t y = 0; y < h; ++y)
      rgb_row_with(in + y * w * 3, out->data() + y * w * 4, w,
                   a.plane ? AlphaSource{a.plane + y * w, 0} : a);
    // Each row has its own tail. A 10 × 3 image counts 6 blocks and 6 tail pixels here, but 7
    // blocks and 2 tail pixels as one run of 30.
    record_pipeline_operation_vector_blocks(std::uint64_t{h} * (w / 4));
    record_pipeline_operation_scalar_tail(std::uint64_t{h} * (w % 4));
  } else {
    rgb_row_with(in, out->data(), pixels, a);
    record_pipeline_operation_vector_blocks(pixels / 4);
    record_pipeline_operation_scalar_tail(pixels % 4);
  }
  return image_utils::raw_bytes_to_image_with_empty(w, h, std::move(*out), 4, false);
}

}  // namespace

void simd_put_alpha_rgb_row(const std::uint8_t* src, std::uint8_t* out, std::uint64_t n,
                            std::uint8_t alpha) {
  const hn::Full128<std::uint8_t> d;
  // Index 0x80 selects zero; the alpha is ORed into every fourth byte.
  alignas(16) static constexpr std::uint8_t IDX[16] = {0, 1, 2,  0x80, 3, 4,  5,  0x80,
                                                       6, 7, 8,  0x80, 9, 10, 11, 0x80};
  alignas(16) std::uint8_t a[16] = {};
  for (int i = 3; i < 16; i += 4) a[i] = alpha;
  const auto idx = hn::Load(d, IDX), av = hn::Load(d, a);
  // A 16-byte load uses 12 bytes but reads 5⅓ pixels, so six must remain. For n = 9 the first
  // group loads directly; at i = 4 a load would need bytes 12 to 27 of a 27-byte row, so that
  // group goes through the block, and pixel 8 is written by the last loop.
  std::uint64_t i = 0;
  // Whole 16-byte loads while they stay inside the row; the last groups
  // through a 12-byte copy.
  for (; i + 6 <= n; i += 4)
    hn::StoreU(hn::Or(hn::TableLookupBytesOr0(hn::LoadU(d, src + 3 * i), idx), av), d, out + 4 * i);
  for (; i + 4 <= n; i += 4) {
    alignas(16) std::uint8_t block[16] = {};
    std::memcpy(block, src + 3 * i, 12);
    hn::StoreU(hn::Or(hn::TableLookupBytesOr0(hn::Load(d, block), idx), av), d, out + 4 * i);
  }
  for (; i < n; ++i) {
    out[4 * i] = src[3 * i];
    out[4 * i + 1] = src[3 * i + 1];
    out[4 * i + 2] = src[3 * i + 2];
    out[4 * i + 3] = alpha;
  }
}

Result<DynamicImage> simd_put_alpha(const DynamicImage& image, const PipelineOp& op,
                                    const ModeText& mode) {
  const std::optional<Mode> m = mode;
  auto rec = pool_cpu::ops::expect_op<op::PutAlpha>(op);
  if (!rec) return fail(rec.error());
  const Mode kind = (*rec)->mode;
  const AlphaSource a{nullptr, (*rec)->alpha};
  const V v = image.variant();
  // This test has to come before the refusal below, which would otherwise turn away
  // grey-with-alpha images that have no mode text.
  if (v == V::ImageLumaA8 && ((kind == Mode::LA && (!mode || m == Mode::LA)) ||
                              (kind == Mode::PA && m == Mode::PA)))
    return replace_alpha(image, 2, a);
  if (kind == Mode::LA && !mode) return fail(refusal("PutAlpha"));
  const PutAlphaShape shape = put_alpha_shape(v, kind, mode);
  // A None tag is not refused here: it falls through to general, where general_sizes turns it
  // down.
  if (kind == Mode::RGB && shape.tag != PutAlphaTag::None && v == V::ImageRgb8) {
    if (!dedicated_size_fits(image, 3)) return fail(refusal("PutAlpha"));
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    if (pixels < ROW_ROAD_PIXELS) return rgb_road(image, a, false);
    return rgb_road(image, a, true);
  }
  if (kind == Mode::RGBA && shape.tag != PutAlphaTag::None && v == V::ImageRgba8) {
    if (!dedicated_size_fits(image, 4)) return fail(refusal("PutAlpha"));
    auto r = replace_alpha(image, 4, a);
    // Counted only on success, so a failed allocation leaves no blocks in the telemetry.
    if (r) record_pipeline_operation_vector_blocks(ceil16(image.as_bytes().size()));
    return r;
  }
  return general(image, shape, a, "PutAlpha");
}

Result<DynamicImage> simd_put_alpha_data(const DynamicImage& image, const PipelineOp& op,
                                         const ModeText& mode) {
  auto rec = pool_cpu::ops::expect_op<op::PutAlphaData>(op);
  if (!rec) return fail(rec.error());
  const Mode kind = (*rec)->mode;
  const auto& alpha = (*rec)->alpha;
  if (!alpha || alpha->variant() != V::ImageLuma8) return fail(refusal("PutAlphaData"));
  const PutAlphaShape shape = put_alpha_data_shape(image, *alpha, kind, mode);
  if (shape.tag == PutAlphaTag::None) return fail(refusal("PutAlphaData"));
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  const auto plane = alpha->as_bytes();
  // Every road below reads plane[i] for i up to pixels - 1, and this equality is what keeps those
  // reads in bounds.
  if (plane.size() != pixels) return fail(refusal("PutAlphaData"));
  const AlphaSource a{plane.data(), 0};
  const V v = image.variant();
  if (kind == Mode::RGBA && v == V::ImageRgba8 && (!mode || mode == Mode::RGBA) &&
      image.as_bytes().size() == 4 * pixels)
    return replace_alpha(image, 4, a);
  if (kind == Mode::RGB && v == V::ImageRgb8 && pixels >= ROW_ROAD_PIXELS &&
      image.as_bytes().size() == 3 * pixels)
    return rgb_road(image, a, true);
  return general(image, shape, a, "PutAlphaData");
}

namespace {

// A layout the kernels take and at least one of their blocks of pixels.
bool fits(std::uint64_t pixels, const PutAlphaShape& shape) {
  // An image smaller than one block is not admitted: with 16 pixels a block, 15 pixels fail and 16
  // pass.
  return shape.tag != PutAlphaTag::None && pixels >= shape.pixels_per_block;
}

bool put_alpha_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  // op must hold a PutAlpha, since the pointer from get_if is used directly. ROWS pairs this rule
  // with that kind.
  const auto shape = put_alpha_shape(image.variant(), op.get_if<op::PutAlpha>()->mode, mode);
  return fits(std::uint64_t{image.width()} * image.height(), shape);
}

bool put_alpha_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto shape = put_alpha_shape(shape_variant(s.kind), op.get_if<op::PutAlpha>()->mode, mode);
  return fits(s.pixels(), shape);
}

bool put_alpha_data_image_rule(const DynamicImage& image, const PipelineOp& op,
                               const ModeText& mode) {
  const auto* o = op.get_if<op::PutAlphaData>();
  return o->alpha && fits(std::uint64_t{image.width()} * image.height(),
                          put_alpha_data_shape(image, *o->alpha, o->mode, mode));
}

// The source is known only by its shape, but the alpha image is at hand in the operation, so its
// variant and dimensions are checked directly. The null test must stay first, because the later
// terms dereference the alpha.
bool put_alpha_data_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::PutAlphaData>();
  return o->alpha && o->alpha->variant() == V::ImageLuma8 &&
         o->alpha->dimensions() == std::pair{s.width, s.height} &&
         fits(s.pixels(), put_alpha_shape(shape_variant(s.kind), o->mode, mode));
}

// The storage the written mode leaves: grey with alpha, or four bytes a pixel.
std::uint8_t kind_after(Mode written) {
  // The written mode alone decides, not the storage before it. L maps to two bytes a pixel because
  // the alpha is stored beside the grey.
  switch (written) {
    case Mode::L:
    case Mode::LA:
    case Mode::P:
    case Mode::PA: return 1;
    case Mode::RGB:
    case Mode::RGBA:
    case Mode::CMYK: return 3;
    default: return SHAPE_KIND_OTHER;
  }
}

template <class T>
std::optional<SimdShape> put_alpha_after(const SimdShape& s, const PipelineOp& op) {
  // Starting from a copy carries the dimensions over, since only the storage changes. A shape is
  // always returned, so a walk never stops at these operations.
  SimdShape n = s;
  n.kind = kind_after(op.get_if<T>()->mode);
  return n;
}

constexpr SimdOp ROWS[] = {
    {.kind = OpKind::PutAlpha,
     .run = simd_put_alpha,
     .image_rule = put_alpha_image_rule,
     .shape_rule = put_alpha_shape_rule,
     .after = put_alpha_after<op::PutAlpha>},
    {.kind = OpKind::PutAlphaData,
     .run = simd_put_alpha_data,
     .image_rule = put_alpha_data_image_rule,
     .shape_rule = put_alpha_data_shape_rule,
     .after = put_alpha_after<op::PutAlphaData>},
};

}  // namespace

std::span<const SimdOp> put_alpha_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
