/*
 * Runs geometric transforms by choosing a kernel from the operation's method, filter and storage.
 * The mesh and 16-bit grey kernels are driven from here, while the 8-bit affine and projective
 * ones are called in the samplers. The table rules and the adapter ask the same support
 * predicates, so what the rules admit is checked again before a kernel runs. Kernels take bare
 * pointers and sizes, which is why buffer lengths are proved before each call. Path and block
 * counts are recorded after the pixels are written.
 */
#include "quarne/compute/pool_simd/transform.h"

#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/ops/transform_kernels.h"
#include "quarne/compute/pool_cpu/ops/transform_map.h"
#include "quarne/compute/pool_simd/geometry_admission.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/rotate_sampling.h"
#include "quarne/compute/pool_simd/shape.h"
#include "quarne/compute/pool_simd/transform_samplers.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
namespace tm = pool_cpu::ops::effects::transform_map;

namespace {

constexpr std::string_view KEY = "Transform";
constexpr std::uint8_t NEAREST = 0, BILINEAR = 1;

// Mesh items over C-byte pixels, each box's positions measured from the
// box's own corner as on the CPU.
template <unsigned C>
QUARNE_INLINE Counter mesh_rows(const std::uint8_t* src, std::uint32_t w, std::uint32_t h,
                                std::span<const double> data, std::uint32_t W, std::uint32_t H,
                                bool clear_outside, std::uint8_t* out) {
  Counter blocks = 0;
  const double sw = w, sh = h;
  // An incomplete last group is ignored: 30 values make two items and the remaining 6 are not
  // read.
  for (std::size_t at = 0; at + 12 <= data.size(); at += 12) {
    const auto item = data.subspan(at, 12);
    // An item without a box on the canvas is skipped and leaves the earlier pixels as they are.
    // The box carries the range to write (xs0..xs1, ys0..ys1) apart from the origin (bx0, by0)
    // from which positions are measured.
    const auto b = tm::mesh_box(item, W, H);
    if (!b) continue;
    const tm::QuadCoeffs q = tm::mesh_quad(item, *b);
    // Telemetry counts groups of 8 pixels per row, rounded up: a box 17 wide gives (17 + 7) / 8 =
    // 3.
    const Counter row_blocks = (Counter{b->xs1 - b->xs0} + 7) / 8;
    for (std::uint32_t y = b->ys0; y < b->ys1; ++y) {
      const double v = tm::box_offset(y, b->by0);
      std::uint8_t* d = out + (std::size_t{y} * W + b->xs0) * C;
      for (std::uint32_t x = b->xs0; x < b->xs1; ++x, d += C) {
        double su, sv;
        tm::quad_fused(q, tm::box_offset(x, b->bx0), v, su, sv);
        // The range is tested on the doubles, before the conversion to integers. A not-a-number
        // position fails the comparisons and counts as outside, and −0.5 is rejected instead of
        // being truncated to column 0. Inside, truncation picks the sample: su = 2.7, sv = 1.2
        // with w = 10 and C = 3 reads from byte (1 · 10 + 2) · 3 = 36.
        if (su >= 0 && su < sw && sv >= 0 && sv < sh)
          std::memcpy(d, src + (static_cast<std::size_t>(static_cast<std::int64_t>(sv)) * w +
                                static_cast<std::size_t>(static_cast<std::int64_t>(su))) * C, C);
        else if (clear_outside)
          std::memset(d, 0, C);
      }
      // The sum saturates, so a long list of items cannot wrap the counter.
      blocks = sat_add(blocks, row_blocks);
    }
  }
  return blocks;
}

// Builds a function once with FMA and once without, the choice being made at run time from the
// processor. The kernel template has to be inlined into the function to be compiled for that
// instruction set.
#define QUARNE_FMA_CLONES __attribute__((target_clones("fma", "default")))
using MeshFn = Counter (*)(const std::uint8_t*, std::uint32_t, std::uint32_t,
                           std::span<const double>, std::uint32_t, std::uint32_t, bool,
                           std::uint8_t*);
QUARNE_FMA_CLONES Counter mesh_1(const std::uint8_t* s, std::uint32_t w, std::uint32_t h, std::span<const double> d, std::uint32_t W, std::uint32_t H, bool c, std::uint8_t* o) { return mesh_rows<1>(s, w, h, d, W, H, c, o); }
QUARNE_FMA_CLONES Counter mesh_2(const std::uint8_t* s, std::uint32_t w, std::uint32_t h, std::span<const double> d, std::uint32_t W, std::uint32_t H, bool c, std::uint8_t* o) { return mesh_rows<2>(s, w, h, d, W, H, c, o); }
QUARNE_FMA_CLONES Counter mesh_3(const std::uint8_t* s, std::uint32_t w, std::uint32_t h, std::span<const double> d, std::uint32_t W, std::uint32_t H, bool c, std::uint8_t* o) { return mesh_rows<3>(s, w, h, d, W, H, c, o); }
QUARNE_FMA_CLONES Counter mesh_4(const std::uint8_t* s, std::uint32_t w, std::uint32_t h, std::span<const double> d, std::uint32_t W, std::uint32_t H, bool c, std::uint8_t* o) { return mesh_rows<4>(s, w, h, d, W, H, c, o); }


}  // namespace

Result<DynamicImage> simd_affine_luma16_transform_bytes(const DynamicImage& image,
                                                        std::uint32_t W, std::uint32_t H,
                                                        std::span<const double> coefficients,
                                                        std::uint8_t filter,
                                                        std::uint32_t fill_word,
                                                        const ModeText& mode) {
  const auto* buf = image.get_if<raster::Luma16Buffer>();
  // A null buffer means the image is not stored as 16-bit grey. It is tested first, and the result
  // is a refusal, not an internal error.
  if (buf == nullptr || (filter != NEAREST && filter != BILINEAR) ||
      !native_affine_luma16_transform_supported(image, W, H, coefficients, filter, mode))
    return fail(refusal(KEY));
  const std::uint32_t w = image.width(), h = image.height();
  // The samplers index by w and h without knowing the buffer's size, so the count must match
  // exactly.
  if (buf->samples().size() != std::uint64_t{w} * h)
    return fail(ZudError::internal("SIMD transform I;16 buffer shape mismatch"));
  // Only the verdict is used: sizes that fail this check return their error before the output is
  // allocated.
  auto dims = CheckedDims::create(W, H, 1);
  if (!dims) return fail(dims.error());
  auto out = luma16_output(W, H);
  if (!out) return fail(out.error());
  // A fill word of 0xFF000005 gives the sample 5, as its upper half is dropped.
  const auto fill = static_cast<std::uint16_t>(fill_word & 0xFFFF);
  BlockCounts counts;
  if (filter == NEAREST) {
    luma16_nearest_rows(buf->samples().data(), w, h, coefficients.data(), W, H, fill,
                        out->samples.data());
    // Groups of 8 per row, rounded up, times the rows: W = 20 and H = 3 give 3 · 3 = 9 blocks and
    // no tail.
    counts = {(Counter{W} + 7) / 8 * H, 0};
  } else {
    // The stored values themselves are interpolated, as on the CPU.
    BilinearRun<std::uint16_t> run;
    run.src = buf->samples().data();
    run.width = w;
    run.height = h;
    run.m = coefficients.data();
    run.out_width = W;
    run.out_height = H;
    // The run borrows this local and the output buffer, so both must live until bilinear_rows
    // returns.
    run.fill = &fill;
    run.edges = EdgeRule::Transform;
    run.out = out->samples.data();
    bilinear_rows(run);
    counts = affine_bilinear_counts(W, H);
  }
  record_pipeline_operation_path(PATH_VECTOR);
  record_block_counts(counts);
  return luma16_image(std::move(*out));
}

Result<DynamicImage> simd_mesh_transform_bytes(const DynamicImage& image, std::uint32_t W,
                                               std::uint32_t H, std::span<const double> data,
                                               std::uint32_t fill_word, bool clear_outside,
                                               std::uint8_t channels) {
  const std::uint32_t w = image.width(), h = image.height();
  const auto src = mul64(std::uint64_t{w} * h, channels);
  const auto n = mul64(std::uint64_t{W} * H, channels);
  // The kernels exist for 1 to 4 channels and the fill pixel is read for that many bytes, so other
  // counts are refused here, as are sizes whose byte count overflows.
  if (!src || !n || channels < 1 || channels > 4) return fail(refusal(KEY));
  if (image_byte_length(image) != *src || image.as_bytes().size() != *src)
    return fail(ZudError::internal("SIMD mesh transform source buffer shape mismatch"));
  auto dims = CheckedDims::create(W, H, channels);
  if (!dims) return fail(dims.error());
  auto out = raster::zeroed_bytes(static_cast<std::size_t>(*n));
  if (!out) return fail(out.error());
  const auto fill = pool_cpu::ops::effects::kernels::fill_pixel<std::uint8_t>(fill_word);
  // The whole canvas gets the fill before any item is drawn, because pixels outside the boxes, and
  // outside points kept without clear_outside, are not written later.
  for (std::size_t i = 0; i < out->size(); i += channels)
    std::memcpy(out->data() + i, fill.data(), channels);
  // The channel count was limited to 1 to 4 above, so the last branch can only mean 4.
  const MeshFn fn = channels == 1 ? mesh_1 : channels == 2 ? mesh_2 : channels == 3 ? mesh_3 : mesh_4;
  const Counter blocks = fn(image.as_bytes().data(), w, h, data, W, H, clear_outside, out->data());
  auto r = byte_result(image.variant(), W, H, std::move(*out), channels, false);
  if (!r) return r;
  // Recorded once the result image exists, so a failed wrap leaves no trace in the telemetry.
  record_pipeline_operation_path(PATH_VECTOR);
  record_block_counts({blocks, 0});
  return r;
}

// Each method checks its support predicate before its kernel runs, because the adapter can be
// called without the table rule having been asked. What no branch serves ends in a refusal.
Result<DynamicImage> simd_transform(const DynamicImage& image, const PipelineOp& op,
                                    const ModeText& mode) {
  const auto* o = op.get_if<op::Transform>();
  if (o == nullptr) return fail(ZudError::value("expected Transform op"));
  // Absent data becomes an empty span, which leaves the judgement on its length to the predicates
  // and samplers.
  const std::span<const double> data =
      o->data ? std::span<const double>(*o->data) : std::span<const double>();
  const auto filter = static_cast<std::uint8_t>(o->filter);
  const std::uint32_t W = o->width, H = o->height;
  const std::uint32_t fill = transform_fill_word(*o);
  switch (o->method) {
    case TransformMethod::Perspective:
    case TransformMethod::Quad:
      if (!native_projective_nearest_transform_supported(
              image, W, H, static_cast<std::uint8_t>(o->method), data.size(), filter, mode))
        return fail(refusal(KEY));
      // The samplers answer with an optional image, empty when they do not serve the input. With
      // the key, or_refusal makes that the usual refusal.
      return or_refusal(simd_projective_nearest_transform_bytes(
                            image, W, H, data, fill, mode, o->method == TransformMethod::Quad),
                        KEY);
    case TransformMethod::Affine:
      // The 16-bit grey case is tried first since one kernel handles both of its filters. The byte
      // layouts below have a separate sampler for each filter.
      if (native_affine_luma16_transform_supported(image, W, H, data, filter, mode))
        return simd_affine_luma16_transform_bytes(image, W, H, data, filter, fill, mode);
      if (!native_affine_nearest_transform_supported(image, W, H, data, filter, mode))
        return fail(refusal(KEY));
      if (filter == NEAREST)
        return or_refusal(simd_affine_nearest_transform_bytes(image, W, H, data, fill, mode), KEY);
      if (filter == BILINEAR)
        return or_refusal(simd_affine_bilinear_transform_bytes(image, W, H, data, fill, mode), KEY);
      return fail(refusal(KEY));
    case TransformMethod::Mesh: {
      const auto c = native_copy_layout(image.variant(), mode);
      if (!c || !native_mesh_transform_supported(image, W, H, data, filter, mode))
        return fail(refusal(KEY));
      // The kernel takes the channel count as an argument and does not see the mode, so the layout
      // is resolved here.
      return simd_mesh_transform_bytes(image, W, H, data, fill, o->clear_outside != 0, *c);
    }
  }
  return fail(refusal(KEY));
}

namespace {

// The span borrows the operation's own storage and must not outlive it.
std::span<const double> coefficients(const op::Transform& o) {
  return o.data ? std::span<const double>(*o.data) : std::span<const double>();
}

// One body serves both the image rule and the shape rule, through predicates that accept either
// subject, so the two cannot drift apart in how they treat methods and filters.
template <class Subject>
bool transform_rule(const Subject& subject, const PipelineOp& op, const ModeText& mode) {
  // The result is dereferenced untested: the rule may be called only with an operation that holds
  // a Transform, the kind its row is registered under.
  const auto& o = *op.get_if<op::Transform>();
  const auto data = coefficients(o);
  const auto filter = static_cast<std::uint8_t>(o.filter);
  switch (o.method) {
    case TransformMethod::Perspective:
    case TransformMethod::Quad:
      return native_projective_nearest_transform_supported(
          subject, o.width, o.height, static_cast<std::uint8_t>(o.method), data.size(), filter,
          mode);
    case TransformMethod::Affine:
      // Either kernel family is enough, matching the two attempts of the adapter.
      return native_affine_luma16_transform_supported(subject, o.width, o.height, data, filter,
                                                      mode) ||
             native_affine_nearest_transform_supported(subject, o.width, o.height, data, filter,
                                                       mode);
    default:
      return native_mesh_transform_supported(subject, o.width, o.height, data, filter, mode);
  }
}

constexpr SimdOp ROWS[] = {
    {.kind = OpKind::Transform,
     .run = simd_transform,
     .image_rule = transform_rule<DynamicImage>,
     .shape_rule = transform_rule<SimdShape>,
     .after = to_record_size<op::Transform>},
};

}  // namespace

std::span<const SimdOp> transform_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
