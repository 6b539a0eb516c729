/*
 * Carries out a Rotate and also answers, ahead of time, whether it can. The run function tries the
 * special cases in a fixed order: filling for an empty source, copying for an identity turn,
 * moving whole pixels for right angles, and finally the nearest or bilinear samplers. The two rule
 * functions walk the same order, one on a real image and one on a bare shape, so a change to a
 * branch in one of the three has to be carried to the others. A table row at the end ties them
 * together with the function that predicts the output's shape.
 */
#include "quarne/compute/pool_simd/rotate.h"

#include <cmath>
#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_simd/byte_copy.h"
#include "quarne/compute/pool_simd/geometry_admission.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/rotate_samplers.h"
#include "quarne/compute/pool_simd/shape.h"
#include "quarne/compute/pool_simd/transpose.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
using raster::DynamicVariant;

namespace {

constexpr std::string_view KEY = "Rotate";

// The word whose fill pattern for B bytes a pixel is `pixel`.
std::uint32_t pattern_word(const std::array<std::uint8_t, 4>& pixel, std::uint8_t bpp) {
  // Two-byte pixels keep their second byte in bits 24 to 31, because the fill takes b0 and b3 for
  // that size: bytes 0x12 and 0x34 become 0x34000012. Other sizes pack upwards from bit 0, so 1,
  // 2, 3 becomes 0x030201.
  if (bpp == 2) return pixel[0] | (std::uint32_t{pixel[1]} << 24);
  std::uint32_t w = 0;
  for (unsigned k = 0; k < bpp; ++k) w |= std::uint32_t{pixel[k]} << (8 * k);
  return w;
}

// Writes an n × n turn row by row, walking one source column for each output row. src and out must
// both hold n × n × B bytes and must not overlap, since source pixels are still needed after
// output rows have been written.
template <unsigned B>
BlockCounts quarter_turn_rows(const std::uint8_t* src, std::uint32_t n, int turn,
                              std::uint8_t* out) {
  // Pixels per block, rounded down: 3-byte pixels go 5 at a time and leave one byte of the block
  // unused.
  constexpr std::uint32_t L = 16 / B;
  const std::size_t stride = std::size_t{n} * B;
  for (std::uint32_t y = 0; y < n; ++y) {
    std::uint8_t* row = out + y * stride;
    // Turn 90: row y is source column n − 1 − y top to bottom; turn 270:
    // source column y bottom to top.
    const std::uint8_t* first = turn == 90 ? src + std::size_t{n - 1 - y} * B
                                           : src + (std::size_t{n - 1} * n + y) * B;
    // The step is signed because turn 270 starts in the last source row and climbs; an unsigned
    // stride could not be negated this way.
    const std::ptrdiff_t step = turn == 90 ? static_cast<std::ptrdiff_t>(stride)
                                           : -static_cast<std::ptrdiff_t>(stride);
    std::uint32_t x = 0;
    // The caller limits n to 2147483647, so x + L cannot wrap in 32 bits.
    for (; x + L <= n; x += L) {
      alignas(16) std::uint8_t block[16];
      for (std::uint32_t k = 0; k < L; ++k) std::memcpy(block + k * B, first + (x + k) * step, B);
      // Stores L × B bytes rather than 16, so with 3-byte pixels the unused byte never reaches the
      // output.
      std::memcpy(row + std::size_t{x} * B, block, L * B);
    }
    for (; x < n; ++x) std::memcpy(row + std::size_t{x} * B, first + x * step, B);
  }
  // Totals over all rows: n = 10 with 4-byte pixels gives 2 blocks and 2 tail pixels a row, so 20
  // and 20.
  return {Counter{n / L} * n, Counter{n % L} * n};
}

// Luma16 images own 16-bit samples, so their bytes are copied into a freshly allocated sample
// buffer, while other variants hand the byte buffer over by move. For Luma16, bytes must hold at
// least the output's byte size.
Result<DynamicImage> byte_or_luma16_result(const DynamicImage& image, std::uint32_t w,
                                           std::uint32_t h, raster::ByteSamples bytes,
                                           std::uint8_t bpp) {
  if (image.variant() != DynamicVariant::ImageLuma16)
    return byte_result(image.variant(), w, h, std::move(bytes), bpp, false);
  auto out = luma16_output(w, h);
  if (!out) return fail(out.error());
  std::memcpy(out->bytes(), bytes.data(), out->byte_size());
  return luma16_image(std::move(*out));
}


}  // namespace

// The source contributes only its variant and a consistency check. With a zero side the expected
// length is 0, so an image that still carries bytes is rejected as a mismatch.
Result<DynamicImage> simd_empty_rotate_native(const DynamicImage& image,
                                              const NativeRotateGeometry& g,
                                              std::uint8_t bytes_per_pixel,
                                              std::uint32_t fill_word) {
  const auto src = mul64(std::uint64_t{image.height()} * image.width(), bytes_per_pixel);
  if (!src) return fail(ZudError::value("SIMD rotate source dimensions overflow"));
  if (image_byte_length(image) != *src)
    return fail(ZudError::internal("SIMD rotate source buffer shape mismatch"));
  const auto n = mul64(std::uint64_t{g.height} * g.width, bytes_per_pixel);
  if (!n) return fail(ZudError::value("SIMD rotate output dimensions overflow"));
  auto dims = CheckedDims::create(g.width, g.height, bytes_per_pixel);
  if (!dims) return fail(dims.error());
  auto out = raster::zeroed_bytes(static_cast<std::size_t>(*n));
  if (!out) return fail(out.error());
  // The whole output is filled as one long row, which works because its rows follow one another
  // without padding.
  const auto counts = native_fill_row(std::span(out->data(), out->size()), fill_word,
                                      bytes_per_pixel);
  if (!counts) return fail(refusal(KEY));
  auto r = byte_result(image.variant(), g.width, g.height, std::move(*out), bytes_per_pixel, true);
  if (!r) return r;
  record_pipeline_operation_path(PATH_VECTOR);
  record_pipeline_operation_vector_blocks(counts->blocks);
  record_pipeline_operation_scalar_tail(0);
  return r;
}

Result<DynamicImage> simd_right_angle_rotate_native(const DynamicImage& image,
                                                    std::uint8_t bytes_per_pixel, int turn) {
  const std::uint32_t w = image.width(), h = image.height();
  const auto row = mul64(w, bytes_per_pixel);
  if (!row) return fail(ZudError::value("SIMD rotate row dimensions overflow"));
  const auto total = mul64(*row, h);
  if (!total) return fail(ZudError::value("SIMD rotate output dimensions overflow"));
  // Both the reported length and the actual span must match, since the turn reads through a raw
  // pointer with no further bounds checks.
  if (image_byte_length(image) != *total || image.as_bytes().size() != *total)
    return fail(ZudError::internal("SIMD rotate source buffer shape mismatch"));
  if (w > 2147483647u) return fail(ZudError::value("SIMD rotate width exceeds coordinate range"));
  if (h > 2147483647u) return fail(ZudError::value("SIMD rotate height exceeds coordinate range"));
  // Only a square keeps its size under a quarter turn, which lets the output reuse w, h and the
  // source's total length. The byte range is checked here too, so the default case of the switch
  // below can only mean 4.
  if (w != h || w == 0 || (turn != 90 && turn != 270) || bytes_per_pixel < 1 || bytes_per_pixel > 4)
    return fail(refusal(KEY));
  auto out = raster::zeroed_bytes(static_cast<std::size_t>(*total));
  if (!out) return fail(out.error());
  const std::uint8_t* src = image.as_bytes().data();
  BlockCounts c;
  // The pixel size becomes a template argument, giving the inner copies a length known at compile
  // time.
  switch (bytes_per_pixel) {
    case 1: c = quarter_turn_rows<1>(src, w, turn, out->data()); break;
    case 2: c = quarter_turn_rows<2>(src, w, turn, out->data()); break;
    case 3: c = quarter_turn_rows<3>(src, w, turn, out->data()); break;
    default: c = quarter_turn_rows<4>(src, w, turn, out->data()); break;
  }
  auto r = byte_or_luma16_result(image, w, h, std::move(*out), bytes_per_pixel);
  if (!r) return r;
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  record_block_counts(c);
  return r;
}

// The order of the branches matters: an empty source is handled before the identity copy, and
// right angles before the samplers. A case that no branch can handle comes back as a refusal named
// after KEY, not as a wrong image.
Result<DynamicImage> simd_rotate(const DynamicImage& image, const PipelineOp& op,
                                 const ModeText& mode) {
  const std::optional<Mode> m = mode;
  const auto* o = op.get_if<op::Rotate>();
  if (o == nullptr) return fail(ZudError::value("expected Rotate op"));
  // Modes One and P are sampled as nearest whatever filter the operation names, so the filter is
  // not looked at for them.
  const bool nearest = o->nearest || mode_in(m, {Mode::One, Mode::P});
  const std::uint32_t fill_word = rotate_fill_word(o->fill, mode);
  const std::uint32_t w = image.width(), h = image.height();
  const auto bpp = native_rotate_layout(image.variant(), mode);

  // An empty source: the whole output is the fill.
  if ((w == 0 || h == 0) && image.variant() != DynamicVariant::ImageLuma16 && bpp &&
      !rotate_uses_discrete_fast_path(o->center.has_value(), o->translate.has_value(), o->expand,
                                      w, h, o->angle)) {
    // If no geometry can be computed, control falls through to the branches below instead of
    // failing here.
    if (const auto g = simd_rotate_geometry(w, h, o->expand, o->center, o->translate, o->angle)) {
      // An output with a zero side is no image (the CPU rejects it).
      if (g->width == 0 || g->height == 0) return fail(refusal(KEY));
      // The fill is first resolved to the pixel's actual bytes and then packed again, because the
      // filler takes a word and picks its bytes by pixel size.
      const auto pixel = rotate_fill_pixel(fill_word, *bpp, nearest);
      return simd_empty_rotate_native(image, *g, *bpp, pattern_word(pixel, *bpp));
    }
  }

  // A turn within one epsilon of 0 without centre or translate is a copy.
  if (rotate_identity_contract(o->center, o->translate, o->angle)) {
    auto copy = native_copy_image_bytes(image, mode);
    if (!copy) return fail(copy.error());
    // Success without an image means the copy was not done, and the rotation carries on below.
    if (*copy) return image::preserve_mode(image.variant(), std::move(**copy));
  }

  // Right angles about the centre move whole pixels.
  const bool quarter = rotate_uses_discrete_fast_path(o->center.has_value(),
                                                      o->translate.has_value(), o->expand, w, h,
                                                      o->angle);
  if (quarter) {
    // The right-angle paths need a known pixel layout and at least one pixel.
    if (!bpp || w == 0 || h == 0) return fail(refusal(KEY));
    const double r = rotate_turn(o->angle);
    // A half turn keeps the size and an expanded quarter turn swaps the sides, so both are
    // transposes. What remains is a quarter turn without expansion, which the square-only routine
    // takes.
    if (r == 180.0 || o->expand) {
      // Anything that is neither 180 nor 90 is taken as 270, here and in the call below.
      const std::uint8_t method = r == 180.0 ? 3 : (r == 90.0 ? 2 : 4);
      auto t = native_transpose(image, mode, method);
      if (!t) return fail(t.error());
      if (!*t) return fail(refusal(KEY));
      record_block_counts((*t)->counts);
      record_pipeline_operation_path(PATH_NATIVE_COPY);
      return std::move((*t)->image);
    }
    return simd_right_angle_rotate_native(image, *bpp, r == 90.0 ? 90 : 270);
  }

  if (nearest) {
    const auto g = simd_rotate_geometry(w, h, o->expand, o->center, o->translate, o->angle);
    if (!g) return fail(refusal(KEY));
    return or_refusal(simd_nearest_rotate_native(image, *g, fill_word, mode), KEY);
  }
  // Nearest has already returned, so of the remaining filters only bilinear goes on.
  if (o->filter != ResampleFilter::Bilinear) return fail(refusal(KEY));
  if (mode_in(m, {Mode::F, Mode::I}) && image.variant() == DynamicVariant::ImageRgba8) {
    if (const auto g = simd_rotate_geometry(w, h, o->expand, o->center, o->translate, o->angle)) {
      auto r = simd_typed_bilinear_rotate_native(image, *g, fill_word, mode);
      // An error or a finished image returns at once. A success holding no image means the typed
      // sampler passed, and the general bilinear sampler below gets its turn.
      if (!r || *r) return or_refusal(std::move(r), KEY);
    }
  }
  return or_refusal(simd_bilinear_rotate_native(image, o->expand, fill_word, o->center,
                                                o->translate, o->angle, mode),
                    KEY);
}

namespace {

// Decides from the image alone whether the run function would accept the operation, moving no
// pixels. op must hold a Rotate, since its payload is dereferenced directly.
bool rotate_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto& o = *op.get_if<op::Rotate>();
  const std::uint32_t w = image.width(), h = image.height();
  const auto rl = native_rotate_layout(image.variant(), mode);
  // Luma16 takes this branch even when empty, because the fill path excludes it. Its zero pixel
  // count then fails the identity and right-angle tests.
  if ((w != 0 && h != 0) || image.variant() == DynamicVariant::ImageLuma16) {
    if (rotate_identity_contract(o.center, o.translate, o.angle)) {
      const auto c = native_copy_layout(image.variant(), mode);
      if (!c) return false;
      const auto n = mul32(std::uint64_t{w} * h, *c);
      return n && *n != 0 && image_byte_length(image) == *n;
    }
    if (rotate_uses_discrete_fast_path(o.center.has_value(), o.translate.has_value(), o.expand, w,
                                       h, o.angle))
      return rl && std::uint64_t{w} * h != 0;
    const bool nearest = o.nearest || mode_in(mode, {Mode::One, Mode::P});
    // Nearest is settled before the filter test, so a nearest rotation is not turned down for the
    // filter it names.
    if (nearest)
      return rotate_nearest_supported_for_shape(w, h, rl, o.angle, o.expand, o.center, o.translate);
    // Bicubic and the other filters have no vectorised rotation.
    if (image.variant() == DynamicVariant::ImageLuma16 || o.filter != ResampleFilter::Bilinear)
      return false;
    return rotate_bilinear_supported_for_shape(w, h, rl, o.angle, o.expand, o.center, o.translate);
  }
  return image_byte_length(image) == 0 &&
         rotate_empty_source_supported(w, h, rl, o.expand, o.center, o.translate, o.angle);
}

// The counterpart of the image rule for a shape whose pixels are not at hand, so it makes no check
// of byte lengths. Kind 4 is singled out at the same points where the image rule singles out
// ImageLuma16.
bool rotate_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto& o = *op.get_if<op::Rotate>();
  const auto rl = shape_native_rotate_channels(s.kind, mode);
  if (s.empty() && s.kind != 4)
    return rotate_empty_source_supported(s.width, s.height, rl, o.expand, o.center, o.translate,
                                         o.angle);
  if (rotate_identity_contract(o.center, o.translate, o.angle)) {
    const auto c = shape_native_identity_copy_channels(s.kind, mode);
    // Without a copy layout there is no byte count, and the answer is no; the same goes for a
    // count of 0.
    const auto n = c ? mul64(s.pixels(), *c) : std::nullopt;
    return n && *n != 0;
  }
  if (rotate_uses_discrete_fast_path(o.center.has_value(), o.translate.has_value(), o.expand,
                                     s.width, s.height, o.angle))
    return rl && s.pixels() != 0;
  if (o.nearest || mode_in(mode, {Mode::One, Mode::P}))
    return rotate_nearest_supported_for_shape(s.width, s.height, rl, o.angle, o.expand, o.center,
                                              o.translate);
  if (s.kind == 4 || o.filter != ResampleFilter::Bilinear) return false;
  return rotate_bilinear_supported_for_shape(s.width, s.height, rl, o.angle, o.expand, o.center,
                                             o.translate);
}

// An expanded rotation changes the size; the others keep it.
std::optional<SimdShape> rotate_after(const SimdShape& s, const PipelineOp& op) {
  const auto* o = op.get_if<op::Rotate>();
  if (!o->expand) return s;
  const auto g = simd_rotate_geometry(s.width, s.height, true, o->center, o->translate, o->angle);
  // With no geometry the output size is unknown, so no shape is returned rather than a guessed
  // one.
  if (!g) return std::nullopt;
  // Starts from a copy so that everything except the two sides carries over.
  SimdShape n = s;
  n.width = g->width;
  n.height = g->height;
  return n;
}

constexpr SimdOp ROWS[] = {
    {.kind = OpKind::Rotate,
     .run = simd_rotate,
     .image_rule = rotate_image_rule,
     .shape_rule = rotate_shape_rule,
     .after = rotate_after},
};

}  // namespace

// The span points at a constant array with static lifetime, so callers may keep it.
std::span<const SimdOp> rotate_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
