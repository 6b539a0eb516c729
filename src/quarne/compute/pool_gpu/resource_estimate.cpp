/*
 * Works out memory needs before a batch runs on the GPU: the pixel count its image buffers must
 * hold, and the bytes one operation takes besides them. The capacity walk feeds each operation's
 * output size into the next and keeps the largest image met on the way. The byte estimate looks at
 * a single operation at a given input size and adds up padded pieces: parameters, auxiliary data,
 * histogram, coefficient tables, transform geometry and lookup table. Table sizes follow the same
 * proof flags that choose between f64 and fixed-point coefficients. Failed geometry and sums that
 * overflow come back as errors, not as a smaller number.
 */
#include "quarne/compute/pool_gpu/resource_estimate.h"

#include <algorithm>

#include "common/checked.h"
#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/ops/pixel_writes.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/transform_exactness.h"
#include "quarne/compute/pool_gpu/host_tables.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/pool_gpu/routing_checks.h"
#include "quarne/resample/filters.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;

// Added with alignment 1, so it enters the total unpadded, while the lookup table below is rounded
// up to the storage alignment.
constexpr std::uint64_t HISTOGRAM_BYTES = 4'096;
constexpr std::uint64_t LUT_BYTES = 1'024;
constexpr std::uint64_t GEOMETRY_BYTES_PER_PIXEL = 4 * GEOMETRY_WORDS_PER_PIXEL;
// 2^62 words of 4 bytes are 2^64 bytes, one more than 64 bits can hold, so any smaller word count
// converts to bytes without wrapping.
constexpr std::uint64_t MAX_TABLE_WORDS = std::uint64_t{1} << 62;

// Adds the remainder test after dividing, because a + b - 1 could wrap near the top of the range.
// 10 over 4 gives 2 + 1 = 3, and 0 gives 0; b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The alignment may be any nonzero number, not just a power of two. With x = 10 and a = 4 the
// remainder is 2, so 2 is added to reach 12; a multiple, zero included, stays as it is. None when
// the rounded value passes 64 bits.
std::optional<std::uint64_t> align_up(std::uint64_t x, std::uint64_t a) {
  const std::uint64_t r = x % a;
  return r == 0 ? std::optional(x) : common::checked_add(x, a - r);
}

// Adds align_up(bytes, a) to the total, or the error text on overflow.
Result<void> add_aligned(std::uint64_t& total, std::optional<std::uint64_t> bytes,
                         std::uint64_t a, std::string_view overflow) {
  // An empty `bytes` means the caller's own multiplication overflowed, and it ends in the same
  // error as an overflow here. The padding applies to the piece's size, not to the running total,
  // which changes only on success.
  const auto aligned = bytes ? align_up(*bytes, a) : std::nullopt;
  const auto sum = aligned ? common::checked_add(total, *aligned) : std::nullopt;
  if (!sum) return fail(ZudError::value(std::string(overflow)));
  total = *sum;
  return {};
}

// Zero words still count as one byte, so after rounding an empty table or image takes one full
// alignment unit.
std::optional<std::uint64_t> word_bytes(std::uint64_t words) {
  const auto b = common::checked_mul<std::uint64_t>(words, 4);
  return b ? std::optional(std::max<std::uint64_t>(1, *b)) : std::nullopt;
}

// A trailing partial pixel counts as a whole one, and missing data counts as zero. Packed L
// samples go four to a word: 10 bytes give 3.
std::uint64_t put_data_pixels(const op::PutData& p, bool packed_luma) {
  const std::uint64_t bytes = p.data ? p.data->size() : 0;
  const std::uint64_t per = packed_luma && p.mode == Mode::L
                                ? 4
                                : pool_cpu::ops::effects::put_data_bytes_per_pixel(p.mode);
  return ceil_div(bytes, per);
}

// A fixed word count in the operation's table row wins. Otherwise the size is four leading words,
// the operation's own parameters, and one more word if it reads the input mean.
std::uint64_t parameter_words(const PipelineOp& op) {
  const GpuOp& row = gpu_op(op);
  if (row.uniform_words != 0) return row.uniform_words;
  return 4 + gpu_op_params(op).size() + (row.has(GPU_READS_INPUT_MEAN) ? 1 : 0);
}

// Word counts of the horizontal and the vertical table.
struct TableWords {
  std::uint64_t h = 0, v = 0;
};

Result<TableWords> fixed_words(const resample::FilterCoeffs& h, const resample::FilterCoeffs& v) {
  auto hw = resize_coeff_word_count(h);
  if (!hw) return fail(hw.error());
  auto vw = resize_coeff_word_count(v);
  if (!vw) return fail(vw.error());
  return TableWords{*hw, *vw};
}

// The compact case returns before any table is built, which spares computing millions of taps per
// output. Reducing 16,777,216 samples to 2 is a ratio of 8,388,608, so the answer is 3 * 2 + 4 =
// 10 words. The test for a zero `out` must come first, as it guards the division.
Result<std::uint64_t> f64_axis_words(std::uint32_t out, std::uint32_t in, ResampleFilter filter,
                                     bool compact_box, std::uint32_t mode_code) {
  // A whole ratio of at least 2^23: one triple per output pixel and a weight.
  if (compact_box && out != 0 && in % out == 0 && in / out >= COMPACT_BOX_MIN_RATIO)
    return std::uint64_t{3} * out + 4;
  const resample::FilterSpec s = gpu_typed_resize_filter_spec(filter, mode_code == gpu_mode::I16);
  auto c = resample::precompute_coeffs_f64(out, in, s.kernel, s.support);
  if (!c) return fail(c.error());
  return resize_coeff_word_count_f64(**c);
}

// The tables of a Resize or Pad from (sw, sh) to (tw, th).
Result<TableWords> resize_words(const PipelineOp& op, ResampleFilter filter, std::uint32_t sw,
                                std::uint32_t sh, std::uint32_t tw, std::uint32_t th,
                                const ResourceEstimateInput& in) {
  const bool typed = gpu_mode_is_wide(in.mode_code);
  // Nearest stays on the fixed-point tables even when a proof holds, and so does any mode that is
  // not wide.
  if ((in.f64_resize_proof || in.compact_box_proof) && typed &&
      filter != ResampleFilter::Nearest) {
    // The flag only permits the compact form. Each axis then checks its own ratio, so one axis can
    // be compact while the other gets a full f64 table.
    const bool compact = in.mode_code == gpu_mode::F && in.compact_box_proof &&
                         op.is<op::Resize>() && filter == ResampleFilter::Box;
    auto hw = f64_axis_words(tw, sw, filter, compact, in.mode_code);
    if (!hw) return fail(hw.error());
    auto vw = f64_axis_words(th, sh, filter, compact, in.mode_code);
    if (!vw) return fail(vw.error());
    return TableWords{*hw, *vw};
  }
  auto h = gpu_resize_coefficients(tw, sw, filter);
  if (!h) return fail(h.error());
  auto v = gpu_resize_coefficients(th, sh, filter);
  if (!v) return fail(v.error());
  return fixed_words(**h, **v);
}

Result<void> add_tables(std::uint64_t& total, const TableWords& t, std::uint64_t a,
                        std::string_view overflow) {
  if (t.h >= MAX_TABLE_WORDS || t.v >= MAX_TABLE_WORDS)
    return fail(ZudError::value(std::string(overflow)));
  if (auto r = add_aligned(total, word_bytes(t.h), a, overflow); !r) return r;
  return add_aligned(total, word_bytes(t.v), a, overflow);
}

// Raises the capacity to an image's pixel count after the CheckedDims tests.
Result<void> raise_to(std::uint64_t& capacity, std::uint32_t w, std::uint32_t h) {
  auto d = CheckedDims::create(w, h, 1);
  if (!d) return fail(d.error());
  capacity = std::max(capacity, d->pixel_count);
  return {};
}

// A missing image adds nothing; a present one takes one 4-byte word per pixel whatever its mode.
Result<void> add_image_bytes(std::uint64_t& total, const DynamicImage* image, std::uint64_t a) {
  if (image == nullptr) return {};
  auto d = CheckedDims::create(image->width(), image->height(), 1);
  if (!d) return fail(d.error());
  return add_aligned(total, word_bytes(d->pixel_count), a, "GPU auxiliary arena size overflow");
}

}  // namespace

// The result is a maximum, not a sum, over the input, the auxiliary images, every output and the
// images between resize passes. `aux` must hold one entry per operation.
Result<std::uint32_t> gpu_batch_capacity(std::span<const PipelineOp> ops, std::uint32_t width,
                                         std::uint32_t height,
                                         std::span<const AuxiliaryImages> aux) {
  if (aux.size() != ops.size())
    return fail(ZudError::internal("GPU operation and auxiliary-image counts differ"));
  std::uint64_t capacity = 0;
  if (auto r = raise_to(capacity, width, height); !r) return fail(r.error());
  for (const AuxiliaryImages& a : aux)
    for (const auto* image : {a.second.get(), a.third.get()})
      if (image != nullptr)
        if (auto r = raise_to(capacity, image->width(), image->height()); !r)
          return fail(r.error());

  std::uint32_t w = width, h = height;
  // Each operation is measured at the size the previous one left, so the order of the batch
  // matters.
  for (const PipelineOp& op : ops) {
    const auto out = op_output_dims(op, w, h);
    if (!out)
      return fail(ZudError::value(common::format(
          "GPU operation '{}' has no safe output dimensions", variant_key(op))));
    const auto [nw, nh] = *out;
    if (auto r = raise_to(capacity, nw, nh); !r) return fail(r.error());
    // The image between the horizontal and the vertical pass of a resize:
    // after a box or a fit's crop it can outgrow both ends. A Pad's passes
    // resize into its contained picture (a Pad without one never runs).
    if (gpu_op(op).has(GPU_RESIZE_PASSES)) {
      // Example: 10x100 resized to 50x2 has 1,000 pixels going in and 100 coming out, but the
      // horizontal pass leaves 50x100 = 5,000, which sets the capacity.
      const auto pad = op.is<op::Pad>() ? gpu_pad_geometry(op, w, h) : std::nullopt;
      if (!op.is<op::Pad>() || pad)
        if (auto e = raise_to(capacity, pad ? pad->inner_width : nw, h); !e)
          return fail(e.error());
    }
    // The data is counted by its own length, since it need not match the image's pixel count.
    if (const auto* p = op.get_if<op::PutData>())
      capacity = std::max(capacity, put_data_pixels(*p, false));
    w = nw;
    h = nh;
  }
  // This limit also protects the cast below, which relies on it fitting in 32 bits.
  if (capacity > GPU_MAX_BATCH_PIXELS)
    return fail(ZudError::value(common::format(
        "GPU batch requires {} pixels; supported capacity is {}", capacity, GPU_MAX_BATCH_PIXELS)));
  return static_cast<std::uint32_t>(capacity);
}

Result<std::uint64_t> estimate_resource_bytes(const PipelineOp& op,
                                              const ResourceEstimateInput& in) {
  // The floor of 4 also covers an alignment reported as zero, which would otherwise be a division
  // by zero in align_up.
  const std::uint64_t S = std::max<std::uint64_t>(4, in.storage_alignment);
  // 1. The parameter block: 4 bytes a word and the 8-byte header tail.
  const std::uint64_t U = std::max<std::uint64_t>(4, in.params_alignment);
  // With three parameters and no fixed size or mean, 4 + 3 words make 28 bytes, plus 8 is 36,
  // which an alignment of 16 rounds up to 48.
  auto params = align_up(4 * parameter_words(op) + 8, U);
  if (!params) return fail(ZudError::value("GPU parameter block size overflow"));
  std::uint64_t total = *params;

  // 2. Data and auxiliary images.
  if (const auto* p = op.get_if<op::PutData>()) {
    // For PutData the samples take the place of the second auxiliary image, which is then not
    // counted. Packing lowers the count compared with the capacity.
    const std::uint64_t count = put_data_pixels(*p, in.packed_luma_put_data);
    if (count > in.pixel_capacity)
      return fail(ZudError::value(common::format(
          "GPU buffer capacity {} < putdata auxiliary size {}", in.pixel_capacity, count)));
    if (auto r = add_aligned(total, common::checked_mul<std::uint64_t>(count, 4), S,
                             "GPU auxiliary arena size overflow");
        !r)
      return fail(r.error());
  } else if (auto r = add_image_bytes(total, in.second, S); !r) {
    return fail(r.error());
  }
  if (auto r = add_image_bytes(total, in.third, S); !r) return fail(r.error());

  // 3. Histogram space.
  if (gpu_op(op).shader == GpuShader::Histogram)
    if (auto r = add_aligned(total, HISTOGRAM_BYTES, 1, "GPU histogram arena size overflow"); !r)
      return fail(r.error());

  // 4. Resize coefficient tables.
  constexpr std::string_view RESIZE_OVERFLOW = "GPU resize coefficient arena size overflow";
  // The outer optional tells whether the operation has resize tables at all, the inner result
  // whether sizing them failed. A Pad without a contained picture leaves it empty and adds
  // nothing.
  std::optional<Result<TableWords>> resize;
  if (const auto* b = op.get_if<op::ResizeBox>()) {
    // A boxed resize is sized with fixed-point tables whatever the proof flags say.
    auto t = gpu_resize_boxed_coefficients(in.width, in.height, b->width, b->height, b->box,
                                           b->filter);
    if (!t) return fail(t.error());
    resize = fixed_words(t->first, t->second);
  } else if (const auto* r = op.get_if<op::Resize>()) {
    resize = resize_words(op, r->filter, in.width, in.height, r->width, r->height, in);
  } else if (const auto* p = op.get_if<op::Pad>()) {
    if (const auto g = gpu_pad_geometry(op, in.width, in.height))
      resize = resize_words(op, p->filter, in.width, in.height, g->inner_width, g->inner_height,
                            in);
  }
  if (resize) {
    if (!*resize) return fail(resize->error());
    if (auto r = add_tables(total, **resize, S, RESIZE_OVERFLOW); !r) return fail(r.error());
  }

  // 5. Fit's two tables.
  if (const auto* f = op.get_if<op::Fit>()) {
    auto t = gpu_fit_coefficients(in.width, in.height, f->width, f->height, f->filter, f->bleed,
                                  f->centering.x, f->centering.y);
    if (!t) return fail(t.error());
    // An empty value inside a successful result means no usable crop, which is reported apart from
    // a failed table build.
    if (!*t) return fail(ZudError::value("GPU Fit has no safe crop geometry"));
    auto words = fixed_words((*t)->first, (*t)->second);
    if (!words) return fail(words.error());
    if (auto r = add_tables(total, *words, S, "GPU Fit coefficient arena size overflow"); !r)
      return fail(r.error());
  }

  // 6. Per-pixel geometry of a non-affine Transform the uniform shader is
  // not proven to evaluate itself.
  const bool geometry =
      in.transform_geometry ? *in.transform_geometry
                            : gpu_transform_uses_geometry(op, in.mode, in.width, in.height);
  // Geometry is stored per output pixel, so the operation's output size counts here, not the input
  // size.
  if (geometry) {
    const auto out = op_output_dims(op, in.width, in.height);
    if (!out) return fail(ZudError::internal("GPU transform dimensions missing"));
    auto d = CheckedDims::create(out->first, out->second, 1);
    if (!d) return fail(d.error());
    if (auto r = add_aligned(total,
                             common::checked_mul<std::uint64_t>(d->pixel_count,
                                                                GEOMETRY_BYTES_PER_PIXEL),
                             S, "GPU transform geometry arena size overflow");
        !r)
      return fail(r.error());
  }

  // 7. Lookup table.
  if (extract_lut(op, in.mode_code))
    if (auto r = add_aligned(total, LUT_BYTES, S, "GPU LUT arena size overflow"); !r)
      return fail(r.error());
  // The image buffers themselves are not in this sum; the pixel capacity served only as a bound
  // for PutData.
  return total;
}

}  // namespace quarne::compute::pool_gpu
