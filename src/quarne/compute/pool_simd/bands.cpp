/*
 * Interleaves one to four single-channel planes into one image, or gathers one channel out of an
 * interleaved image, and offers both operations as rows of a table. Each row joins a run function
 * to a rule on a real image, a rule on a shape alone and a function giving the shape after the
 * step. The run functions check their input themselves and return an error where it does not fit.
 * Shared CPU kernels move the interleaved bytes; the code here settles lengths, keeps band pixels
 * held during the copy and records the path with block and tail counts.
 */
#include "quarne/compute/pool_simd/bands.h"

#include <cstring>
#include <optional>
#include <vector>

#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_cpu/ops/imageops_kernels.h"
#include "quarne/compute/pool_cpu/ops/merge.h"
#include "quarne/compute/pool_simd/chops.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "quarne/image/materialize.h"
#include "quarne/raster/buffer.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

using pool_cpu::ops::expect_op;
using raster::DynamicImage;
using raster::DynamicVariant;

namespace {

// Pixels per vector block by band count (16 output bytes, 12 for three bands).
constexpr std::array<std::uint64_t, 5> MERGE_BLOCK = {0, 16, 8, 4, 4};

// The byte count is checked along with the variant because the merge reads `pixels` bytes from
// each plane.
bool plane_of(const DynamicImage& image, std::uint64_t pixels) {
  return image.variant() == DynamicVariant::ImageLuma8 && image.as_bytes().size() == pixels;
}

}  // namespace

// Bands past the n-th are ignored. The output is a fresh buffer, so the planes need to stay alive
// only for the call.
Result<MergedImage> native_merge_interleave(std::uint32_t width, std::uint32_t height,
                                            std::uint64_t pixels, std::uint64_t n,
                                            std::span<const std::span<const std::uint8_t>> bands) {
  std::uint64_t len;
  // Tested before allocating: a wrapped product would size the buffer below the pixels · n bytes
  // written into it.
  if (__builtin_mul_overflow(pixels, n, &len))
    return fail(ZudError::value("SIMD merge output length overflow"));
  // This also keeps out n = 0, whose MERGE_BLOCK entry is 0 and would become a divisor below.
  if (n < 1 || n > 4 || bands.size() < n) return fail(refusal("Merge"));
  for (std::uint64_t i = 0; i < n; ++i)
    if (bands[i].size() < pixels) return fail(ZudError::internal("SIMD merge vector shape mismatch"));
  auto out = raster::uninit_bytes(static_cast<std::size_t>(len));
  if (!out) return fail(out.error());
  // A single band already has the output layout, so a plain copy does; it is skipped at zero
  // pixels because memcpy must not be given a null pointer even for a length of 0.
  if (n == 1) {
    if (pixels != 0) std::memcpy(out->data(), bands[0].data(), pixels);
  } else {
    std::array<const std::uint8_t*, 4> planes{};
    for (std::uint64_t i = 0; i < n; ++i) planes[i] = bands[i].data();
    pool_cpu::ops::effects::interleave_planes(planes, static_cast<unsigned>(n), 0, pixels,
                                              out->data());
  }
  const std::uint64_t block = MERGE_BLOCK[n];
  auto image = image_utils::raw_bytes_to_image_with_empty(width, height, std::move(*out), n, true);
  if (!image) return fail(image.error());
  // The counts are worked out from the size: 10 pixels of 3 bands give 10 / 4 = 2 blocks and 10 %
  // 4 · 3 = 6 tail bytes.
  return MergedImage{std::move(*image), pixels / block, pixels % block * n};
}

// The image itself serves as band 0, so the pixels of the list's entry 0 are not fetched; only
// entries 1 onward are.
Result<DynamicImage> simd_merge(const DynamicImage& image, const PipelineOp& op,
                                const ModeText& mode) {
  auto r = expect_op<op::Merge>(op);
  if (!r) return fail(r.error());
  const op::Merge& m = **r;
  const auto contract = native_merge_contract_for_image(image, m.mode, m.bands, mode, m.mode_text);
  if (!contract) return fail(refusal("Merge"));
  const std::uint64_t n = contract->bands, pixels = contract->pixels;
  const std::vector<Image>& bands = *m.bands;

  // The band pixels stay held while the slices point into them.
  std::vector<SharedPixels> shared;
  std::vector<std::span<const std::uint8_t>> slices{image.as_bytes()};
  // Three grey planes of "RGB" are read where they lie.
  if (n == 3 && m.mode == Mode::RGB && mode_from_text(m.mode_text) == Mode::RGB &&
      bands.size() == 3 && plane_of(image, pixels)) {
    for (std::size_t k = 1; k < 3; ++k) {
      auto b = materialized_shared_for_ops(bands[k]);
      if (!b) return fail(b.error());
      shared.push_back(std::move(*b));
    }
    // Both planes must fit before either slice is added. Otherwise slices keeps its length of 1
    // and the general route below starts afresh.
    if (plane_of(*shared[0], pixels) && plane_of(*shared[1], pixels)) {
      slices.push_back(shared[0]->as_bytes());
      slices.push_back(shared[1]->as_bytes());
    }
  }
  // One band needs nothing more: slices already has the length 1 and this block is skipped.
  if (slices.size() != n) {
    // Bands 1 onward as the operations read them (palette indices expanded),
    // shared with their images where nothing had to be expanded.
    shared.clear();
    for (std::size_t k = 1; k < n; ++k) {
      auto b = materialized_shared_expanded(bands[k]);
      if (!b) return fail(b.error());
      if (!plane_of(**b, pixels)) return fail(refusal("Merge"));
      shared.push_back(std::move(*b));
    }
    // Only the image's own plane stays at index 0; the rest follow in band order, which is the
    // byte order within each output pixel.
    slices.resize(1);
    for (const SharedPixels& b : shared) slices.push_back(b->as_bytes());
  }
  auto merged = native_merge_interleave(image.width(), image.height(), pixels, n, slices);
  if (!merged) return fail(merged.error());
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  record_pipeline_operation_vector_blocks(merged->vector_blocks);
  record_pipeline_operation_scalar_tail(merged->scalar_tail);
  return std::move(merged->image);
}

Result<DynamicImage> simd_extract_band(const DynamicImage& image, const PipelineOp& op,
                                       const ModeText& mode) {
  auto r = expect_op<op::ExtractBand>(op);
  if (!r) return fail(r.error());
  const auto c = native_chops_layout(image.variant(), mode);
  // A band past the last channel has no bytes here; it is refused, not
  // swapped for another band.
  if (!c || (*r)->band >= *c) return fail(refusal("ExtractBand"));
  // The width is widened before multiplying, so two 32-bit sides cannot overflow; the factor for
  // channels still can and is checked next.
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  std::uint64_t len;
  if (__builtin_mul_overflow(pixels, std::uint64_t{*c}, &len))
    return fail(ZudError::internal("ExtractBand source length overflow"));
  const auto bytes = image.as_bytes();
  if (bytes.size() != len) return fail(ZudError::internal("ExtractBand source buffer shape mismatch"));
  auto out = raster::uninit_bytes(static_cast<std::size_t>(pixels));
  if (!out) return fail(out.error());
  std::uint64_t blocks = 0, tail = 0;
  if (pixels != 0) {
    pool_cpu::ops::imageops::gather_bytes(bytes.data(), out->data(), pixels, *c, (*r)->band);
    // With one channel both counts stay 0, and the path recorded below is the scalar gather.
    if (*c != 1) {
      blocks = pixels / 16;
      tail = pixels % 16;
    }
  }
  if (pixels == 0) {
    record_pipeline_operation_path(PATH_SCALAR_CONTROL);
  } else {
    // 100 pixels of several channels record 6 blocks, a tail of 4 and the vector path; 15 pixels
    // record no block, a tail of 15 and the scalar path.
    if (blocks != 0) record_pipeline_operation_vector_blocks(blocks);
    if (tail != 0) record_pipeline_operation_scalar_tail(tail);
    record_pipeline_operation_path(blocks != 0 ? PATH_VECTOR_GATHER : PATH_SCALAR_GATHER);
  }
  if (out->size() < pixels) return fail(ZudError::internal("SIMD ExtractBand buffer shape mismatch"));
  return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(*out),
                                                    1, true);
}

namespace {

// Stricter than simd_extract_band, which has a branch for zero pixels: here an empty image is
// turned down, as is one whose byte length differs from pixels times channels.
bool extract_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto ch = native_chops_layout(image.variant(), mode);
  const auto n = ch ? mul32(std::uint64_t{image.width()} * image.height(), *ch) : std::nullopt;
  return ch && op.get_if<op::ExtractBand>()->band < *ch && n && *n != 0 &&
         image_byte_length(image) == *n;
}

// Judges from kind and size alone, with no buffer to measure; kinds above 3 are turned down before
// the channel lookup.
bool extract_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto c = s.kind <= 3 ? shape_native_chops_channels(s.kind, mode) : std::nullopt;
  return c && op.get_if<op::ExtractBand>()->band < *c && s.pixels() != 0;
}

bool merge_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::Merge>();
  return native_merge_contract_for_image(image, o->mode, o->bands, mode, o->mode_text).has_value();
}

// The counterpart of merge_image_rule for a step whose input image does not exist yet.
bool merge_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto& o = *op.get_if<op::Merge>();
  if (!mode_in(mode_from_text(o.mode_text), {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA, Mode::CMYK}))
    return false;
  const std::uint64_t count = merge_band_count(o.mode);
  // The list is tested for null and for its length here, before the loop below dereferences it.
  if (count == 0 || s.kind != 0 || !o.bands || o.bands->size() != count) return false;
  if (!native_merge_band_contract(o.mode, o.bands, mode) || !mul64(s.pixels(), count)) return false;
  // Every listed band, entry 0 included, must report exactly the shape's width and height; a band
  // that cannot give its size fails the rule.
  for (const Image& band : *o.bands) {
    const auto size = band.size();
    if (!size || *size != std::pair{s.width, s.height}) return false;
  }
  return true;
}

// Width and height carry over and only the kind changes, so a grey 8 × 8 shape merged to RGB
// becomes kind 2 at 8 × 8.
std::optional<SimdShape> merge_after(const SimdShape& s, const PipelineOp& op) {
  SimdShape n = s;
  switch (op.get_if<op::Merge>()->mode) {
    case Mode::LA: n.kind = 1; break;
    case Mode::RGB: n.kind = 2; break;
    case Mode::RGBA:
    case Mode::CMYK: n.kind = 3; break;
    case Mode::L:
    case Mode::One: n.kind = 0; break;
    default: n.kind = SHAPE_KIND_OTHER; break;
  }
  return n;
}

// The rules and merge_after dereference get_if without a null test, so each function must stay in
// the row of its own operation kind.
constexpr SimdOp ROWS[] = {
    {.kind = OpKind::ExtractBand,
     .run = simd_extract_band,
     .image_rule = extract_image_rule,
     .shape_rule = extract_shape_rule,
     .after = to_grey_kind},
    {.kind = OpKind::Merge,
     .run = simd_merge,
     .image_rule = merge_image_rule,
     .shape_rule = merge_shape_rule,
     .after = merge_after},
};

}  // namespace

// The span points at a constant array of static storage, so it stays valid after the call.
std::span<const SimdOp> bands_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
