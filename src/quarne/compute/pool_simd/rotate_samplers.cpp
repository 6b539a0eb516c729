/*
 * Rotates an image through one of three samplers, each answering an empty optional for input it
 * does not handle, so a refusal stays apart from an error. Accepted input has its byte sizes
 * checked, then gets a freshly allocated output and a prepared fill, runs through a row kernel and
 * leaves by one common exit that records the work done. The nearest and typed samplers receive
 * finished geometry, while the byte bilinear one derives it from the angle. Most kernels get a
 * bare pointer with a width and height, so the size check has to stay ahead of them.
 */
#include "quarne/compute/pool_simd/rotate_samplers.h"

#include <cstring>
#include <vector>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/geometry/sampling.h"
#include "quarne/compute/pool_cpu/ops/transform.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/rotate_sampling.h"
#include "quarne/compute/pool_simd/shape.h"
#include "quarne/resample/passes.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
namespace g = pool_cpu::geometry;

namespace {

// The byte sizes of a rotation's source and output, and the output's pixel
// limit, checked before anything is allocated.
struct RotateBytes {
  std::uint64_t source = 0, output = 0;
};
Result<RotateBytes> rotate_bytes(const DynamicImage& image, const NativeRotateGeometry& geo,
                                 std::uint8_t bytes_per_pixel) {
  // Two 32-bit sides multiply to less than 2^64, so the factor of bytes per pixel is the one that
  // needs the checked multiplication.
  const auto src = mul64(std::uint64_t{image.height()} * image.width(), bytes_per_pixel);
  if (!src) return fail(ZudError::value("SIMD rotate source dimensions overflow"));
  const auto out = mul64(std::uint64_t{geo.height} * geo.width, bytes_per_pixel);
  if (!out) return fail(ZudError::value("SIMD rotate output dimensions overflow"));
  // The kernels compute source offsets from width, height and pixel size alone. A buffer shorter
  // than that product would be read past its end, so both the expected and the actual length must
  // match it.
  if (image_byte_length(image) != *src || image.as_bytes().size() != *src)
    return fail(ZudError::internal("SIMD rotate source buffer shape mismatch"));
  // The created value is dropped; the call matters for the error it gives when the output
  // dimensions are refused.
  auto dims = CheckedDims::create(geo.width, geo.height, bytes_per_pixel);
  if (!dims) return fail(dims.error());
  return RotateBytes{*src, *out};
}

SamplerResult finish(Result<DynamicImage> image, Counter blocks, Counter tail) {
  if (!image) return fail(image.error());
  // Reached after the error return above, so a failed image leaves the counters as they were.
  record_pipeline_operation_path(PATH_VECTOR);
  record_pipeline_operation_vector_blocks(blocks);
  record_pipeline_operation_scalar_tail(tail);
  return std::optional<DynamicImage>(std::move(*image));
}

// Whole B-byte pixels sampled on the 16.16 walk of the CPU.
void nearest_fixed(unsigned bpp, const std::uint8_t* src, std::uint32_t W, std::uint32_t H,
                   const NativeRotateGeometry& geo, const std::uint8_t* fill, std::uint8_t* out) {
  // The start is the source point of the centre of output pixel (0, 0), hence the halves. With a =
  // 1, b = 0 and c = 0 it is 0.5, or 32768, and column 3 lands on 32768 + 3 × 65536 = 229376,
  // which shifts down to source column 3. Keep the grouping of the sums: floating addition is not
  // associative, and another order can change the rounded start.
  const FixedWalk walk{g::fixed_16_16((geo.c + geo.a * 0.5) + geo.b * 0.5), g::fixed_16_16(geo.a),
                       g::fixed_16_16(geo.b),
                       g::fixed_16_16((geo.f + geo.d * 0.5) + geo.e * 0.5), g::fixed_16_16(geo.d),
                       g::fixed_16_16(geo.e)};
  const std::uint32_t ow = geo.width, oh = geo.height;
  // The matrix entries are a rounded cosine and sine, so every step is at
  // most 65536 and a whole image moves a position by less than 2^49: a start
  // (from a huge centre or translate) at 2^60 or beyond stays outside, and
  // below it no position can overflow.
  constexpr std::int64_t FAR = std::int64_t{1} << 60;
  if (walk.start_x >= FAR || walk.start_x <= -FAR || walk.start_y >= FAR ||
      walk.start_y <= -FAR) {
    // Filling here skips fixed_nearest_rows altogether, which requires that no position leaves the
    // 64-bit range.
    for (std::size_t i = 0; i < std::size_t{ow} * oh; ++i) std::memcpy(out + i * bpp, fill, bpp);
    return;
  }
  fixed_nearest_rows(src, W, H, bpp, walk, ow, oh, fill, out);
}

// "I" and "F" pixels at points inside [0, W) × [0, H), by the CPU's 32-bit
// bilinear sampler; the others keep the fill word already in out.
template <class S>
QUARNE_INLINE void typed_rows(std::span<const S> plane, std::uint32_t W, std::uint32_t H,
                              const NativeRotateGeometry& geo, std::uint8_t* out) {
  const double m[6] = {geo.a, geo.b, geo.c, geo.d, geo.e, geo.f};
  const double w = W, h = H;
  for (std::uint32_t y = 0; y < geo.height; ++y) {
    const double v = y + 0.5;
    // These products are constant along a row. They are rounded before the fused step below, just
    // as in simd_rotate_sample_coordinates, so moving them inside it could change the last bits of
    // a position.
    const double bv = m[1] * v, ev = m[4] * v;
    std::uint8_t* d = out + std::size_t{y} * geo.width * 4;
    for (std::uint32_t x = 0; x < geo.width; ++x, d += 4) {
      const double u = x + 0.5;
      const double sx = std::fma(m[0], u, bv) + m[2];
      const double sy = std::fma(m[3], u, ev) + m[5];
      // Written as a negated conjunction so that a position that is not a number fails the
      // comparisons and keeps the fill too.
      if (!(sx >= 0 && sy >= 0 && sx < w && sy < h)) continue;
      S value;
      if constexpr (std::is_same_v<S, float>)
        value = pool_cpu::ops::effects::sample_transform_f32(plane, W, H, ResampleFilter::Bilinear, sx, sy);
      else
        value = pool_cpu::ops::effects::sample_transform_i32(plane, W, H, ResampleFilter::Bilinear, sx, sy);
      // The output is a byte buffer, so the sample is copied in rather than written through a cast
      // pointer.
      std::memcpy(d, &value, 4);
    }
  }
}

// The loader picks one clone for the processor. The row template has to be inlined into it for
// std::fma to become an instruction; both forms round once, so the choice affects speed and not
// results.
__attribute__((target_clones("fma", "default"))) void typed_f(std::span<const float> p,
                                                               std::uint32_t W, std::uint32_t H,
                                                               const NativeRotateGeometry& geo,
                                                               std::uint8_t* out) {
  typed_rows(p, W, H, geo, out);
}
__attribute__((target_clones("fma", "default"))) void typed_i(std::span<const std::int32_t> p,
                                                               std::uint32_t W, std::uint32_t H,
                                                               const NativeRotateGeometry& geo,
                                                               std::uint8_t* out) {
  typed_rows(p, W, H, geo, out);
}

template <class S>
std::vector<S> words_of(std::span<const std::uint8_t> bytes) {
  // Copying gives the samples their own type and alignment, which a cast of the byte pointer would
  // not guarantee. Bytes keep the machine's order, and a remainder below four bytes is dropped.
  std::vector<S> v(bytes.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// Steps of 8 output pixels a row, the shorter last one included.
Counter steps_of_eight(const NativeRotateGeometry& geo) {
  // A width of 20 and a height of 10 give (20 + 7) / 8 = 3 steps a row and 30 in all.
  return (Counter{geo.width} + 7) / 8 * geo.height;
}

}  // namespace

std::uint32_t rotate_fill_word(std::optional<PackedColor> fill, const ModeText& mode) {
  std::uint32_t word = fill.value_or(0);
  if (fill && mode_in(mode, {Mode::LA, Mode::La, Mode::PA})) {
    const std::uint32_t b0 = word & 0xFF, b3 = word >> 24;
    // The alpha goes into byte 1 and stays in byte 3, so both readings in rotate_fill_pixel agree:
    // 0x80332211 becomes 0x80008011, from which the nearest rule (b0, b3) and the bilinear rule
    // (first two bytes) each take 0x11, 0x80.
    word = b0 | (b3 << 8) | (b3 << 24);
  }
  return word;
}

std::array<std::uint8_t, 4> rotate_fill_pixel(std::uint32_t word, std::uint8_t bytes_per_pixel,
                                              bool nearest) {
  if (nearest) return fill_pattern(word, bytes_per_pixel);
  std::array<std::uint8_t, 4> px{};
  // Shifting takes the lowest byte first whatever the machine's byte order. All four bytes are
  // returned, and the kernel reads as many as the pixel has channels.
  for (unsigned k = 0; k < 4; ++k) px[k] = static_cast<std::uint8_t>(word >> (8 * k));
  return px;
}

SamplerResult simd_nearest_rotate_native(const DynamicImage& image, const NativeRotateGeometry& geo,
                                         std::uint32_t fill_word, const ModeText& mode) {
  const auto bpp = native_rotate_layout(image.variant(), mode);
  if (!bpp) return std::nullopt;
  auto sizes = rotate_bytes(image, geo, *bpp);
  if (!sizes) return fail(sizes.error());
  // An empty source is not declined here, unlike in the bilinear samplers: no position falls
  // inside it, so the output is all fill.
  if (geo.width == 0 || geo.height == 0) return std::nullopt;
  const std::uint32_t W = image.width(), H = image.height();
  // Sixteen bytes hold 16, 8, 5 or 4 whole pixels of 1 to 4 bytes. For 3-byte pixels, a width of
  // 103 and a height of 10 give 20 × 10 = 200 blocks and a tail of 3 × 10 = 30. Both numbers go to
  // the counters; no loop depends on them.
  const Counter lanes = 16 / *bpp;
  const Counter blocks = geo.width / lanes * Counter{geo.height};
  const Counter tail = geo.width % lanes * Counter{geo.height};
  if (image.variant() == raster::DynamicVariant::ImageLuma16) {
    auto out = luma16_output(geo.width, geo.height);
    if (!out) return fail(out.error());
    const double m[6] = {geo.a, geo.b, geo.c, geo.d, geo.e, geo.f};
    // The variant test above is what allows the pointer from get_if to be dereferenced unchecked.
    const auto* src = image.get_if<raster::Luma16Buffer>()->samples().data();
    luma16_nearest_rows(src, W, H, m, geo.width, geo.height,
                        static_cast<std::uint16_t>(fill_word & 0xFFFF), out->samples.data());
    return finish(luma16_image(std::move(*out)), blocks, tail);
  }
  auto out = raster::zeroed_bytes(static_cast<std::size_t>(sizes->output));
  if (!out) return fail(out.error());
  const auto fill = rotate_fill_pixel(fill_word, *bpp, true);
  nearest_fixed(*bpp, image.as_bytes().data(), W, H, geo, fill.data(), out->data());
  return finish(byte_result(image.variant(), geo.width, geo.height, std::move(*out), *bpp, false),
                blocks, tail);
}

SamplerResult simd_bilinear_rotate_native(const DynamicImage& image, bool expand,
                                          std::uint32_t fill_word,
                                          const std::optional<FloatPair>& center,
                                          const std::optional<FloatPair>& translate, double angle,
                                          const ModeText& mode) {
  // "F" and "I" are declined below because their four bytes form one sample, which blending byte
  // by byte would corrupt; simd_typed_bilinear_rotate_native takes them.
  const auto bpp = native_rotate_layout(image.variant(), mode);
  // 16-bit grey would be read as grey+alpha bytes: it has no bilinear path here.
  if (!bpp || mode_in(mode, {Mode::F, Mode::I}) ||
      image.variant() == raster::DynamicVariant::ImageLuma16)
    return std::nullopt;
  const auto geo = simd_rotate_geometry(image.width(), image.height(), expand, center, translate,
                                        angle);
  if (!geo || geo->width == 0 || geo->height == 0 || image.width() == 0 || image.height() == 0)
    return std::nullopt;
  auto sizes = rotate_bytes(image, *geo, *bpp);
  if (!sizes) return fail(sizes.error());
  // The CPU premultiplies every grey+alpha and RGBA source but these.
  const bool premultiplied =
      (*bpp == 2 || *bpp == 4) &&
      !mode_in(mode, {Mode::RGBa, Mode::RGBX, Mode::CMYK, Mode::PA, Mode::La});
  // This starting error is a placeholder: pre is read when premultiplied is true, and by then it
  // has been replaced and checked.
  Result<raster::ByteSamples> pre = fail(ZudError::internal(""));
  if (premultiplied) {
    pre = premultiplied_bytes(image.as_bytes(), *bpp);
    if (!pre) return fail(pre.error());
  }
  auto out = raster::zeroed_bytes(static_cast<std::size_t>(sizes->output));
  if (!out) return fail(out.error());
  const auto fill = rotate_fill_pixel(fill_word, *bpp, false);
  const double m[6] = {geo->a, geo->b, geo->c, geo->d, geo->e, geo->f};
  // The run borrows its pointers, so pre, fill, m and out must stay alive until bilinear_rows
  // returns.
  BilinearRun<std::uint8_t> run;
  run.src = premultiplied ? pre->data() : image.as_bytes().data();
  run.width = image.width();
  run.height = image.height();
  run.channels = *bpp;
  run.m = m;
  run.out_width = geo->width;
  run.out_height = geo->height;
  // The fill is copied to the output as it is, without the division by alpha, so it must not be
  // premultiplied.
  run.fill = fill.data();
  run.unpremultiply = premultiplied;
  run.edges = EdgeRule::Rotate;
  run.out = out->data();
  bilinear_rows(run);
  return finish(byte_result(image.variant(), geo->width, geo->height, std::move(*out), *bpp, false),
                steps_of_eight(*geo), 0);
}

SamplerResult simd_typed_bilinear_rotate_native(const DynamicImage& image,
                                                const NativeRotateGeometry& geo,
                                                std::uint32_t fill_word, const ModeText& mode) {
  // A mode text that yields no value equals neither "F" nor "I" and is therefore declined.
  const std::optional<Mode> m = mode;
  const bool is_f = m == Mode::F;
  if ((!is_f && m != Mode::I) || image.variant() != raster::DynamicVariant::ImageRgba8 ||
      geo.width == 0 || geo.height == 0 || image.width() == 0 || image.height() == 0)
    return std::nullopt;
  auto sizes = rotate_bytes(image, geo, 4);
  if (!sizes) return fail(sizes.error());
  auto out = raster::zeroed_bytes(static_cast<std::size_t>(sizes->output));
  if (!out) return fail(out.error());
  // typed_rows skips points outside the source, so the fill must be laid down first. The word's
  // bits are stored unconverted: for "F" they are read as a float, not turned into one.
  for (std::size_t i = 0; i < out->size(); i += 4) std::memcpy(out->data() + i, &fill_word, 4);
  const auto src = image.as_bytes();
  // The temporary vector lives until the end of the full call expression, so the span made from it
  // stays valid while the rows are sampled.
  if (is_f) typed_f(words_of<float>(src), image.width(), image.height(), geo, out->data());
  else typed_i(words_of<std::int32_t>(src), image.width(), image.height(), geo, out->data());
  // The 32-bit samples travel in an RGBA byte image, the same container the source was required to
  // have.
  return finish(byte_result(raster::DynamicVariant::ImageRgba8, geo.width, geo.height,
                            std::move(*out), 4, false),
                steps_of_eight(geo), 0);
}

}  // namespace quarne::compute::pool_simd
