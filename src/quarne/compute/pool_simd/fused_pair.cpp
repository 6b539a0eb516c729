/*
 * Runs a Multiply and the Screen after it as one pass over the bytes when both use the same
 * operand image. The route first tests the pair and returns 0 where fusing does not apply, leaving
 * the batch as it was. Otherwise it fills a new buffer, in one call or in chunks by length, and
 * wraps it as an image. Telemetry and batch state change only after that image exists, so a failed
 * wrap leaves the batch's picture and mode alone.
 */
#include "quarne/compute/pool_simd/fused_pair.h"

#include <hwy/highway.h>

#include "quarne/compute/pool_cpu/batch.h"
#include "quarne/compute/pool_cpu/ops/chops_vectors.h"
#include "quarne/image/image.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
namespace chops = pool_cpu::ops::chops;

namespace {

// All three pointers must cover n bytes. Loads and stores are the unaligned kind, so callers may
// start at any offset. For n = 35 the vector loop takes 32 bytes and the scalar loop the last 3.
void fused_bytes(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n) {
  const chops::vec::D8 d;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    hn::StoreU(chops::vec::rule16<chops::ByteRule::MultiplyScreen>(hn::LoadU(d, a + i),
                                                                    hn::LoadU(d, b + i)),
               d, out + i);
  for (; i < n; ++i) out[i] = chops::apply_rule(chops::ByteRule::MultiplyScreen, a[i], b[i]);
}

// Zero marks storage the route will not fuse; the rule works on single bytes, so only the 8-bit
// layouts have a count.
std::uint8_t channels_of(raster::DynamicVariant v) {
  using V = raster::DynamicVariant;
  switch (v) {
    case V::ImageLuma8: return 1;
    case V::ImageLumaA8: return 2;
    case V::ImageRgb8: return 3;
    case V::ImageRgba8: return 4;
    default: return 0;
  }
}

}  // namespace

bool simd_fused_multiply_screen_row(std::span<const std::uint8_t> a,
                                    std::span<const std::uint8_t> b, std::span<std::uint8_t> out) {
  if (a.size() != b.size() || a.size() != out.size()) return false;
  fused_bytes(a.data(), b.data(), out.data(), out.size());
  return true;
}

bool simd_fused_multiply_screen_chunked(std::span<std::uint8_t> out,
                                        std::span<const std::uint8_t> a,
                                        std::span<const std::uint8_t> b) {
  if (a.size() != b.size() || a.size() != out.size()) return false;
  // FUSED_CHUNK is a multiple of 16, so only the last chunk can have a scalar tail, and the split
  // into vectors and tail is the same as in a single call. The first length that the route sends
  // here, 4194304, makes 64 full chunks.
  for (std::size_t at = 0; at < out.size(); at += FUSED_CHUNK) {
    const std::size_t n = std::min(FUSED_CHUNK, out.size() - at);
    fused_bytes(a.data() + at, b.data() + at, out.data() + at, n);
  }
  return true;
}

Result<std::size_t> fused_pair_route(BatchState& batch, std::span<const PipelineOp> ops,
                                     std::size_t i) {
  // The last operation has no partner, and this test also keeps the ops[i + 1] below in range.
  if (i + 1 >= ops.size()) return 0;
  const auto* mul = ops[i].get_if<op::Multiply>();
  const auto* scr = ops[i + 1].get_if<op::Screen>();
  if (mul == nullptr || scr == nullptr) return 0;
  const raster::DynamicImage& x = batch.x();
  // The core names the storage's own mode ("L" for grey bytes) as often as it
  // leaves the mode out; both mean the same. Any other mode keeps the pair apart.
  if (batch.tracked() && batch.tracked() != natural_storage_mode(x.variant())) return 0;
  // An unsupported Screen is an error here, not a 0, so the Multiply does not go on alone. The
  // question is put to x, the picture as it stands before the Multiply.
  if (!batch.supports(x, ops[i + 1])) return fail(batch_refusal("Screen"));
  if (!mul->image || !scr->image) return 0;
  // The fused rule reads one operand byte for both steps, so two different operands cannot share
  // the pass. Differing pointers still pass when they hold the same pixels.
  if (mul->image != scr->image && !pool_cpu::same_pixel_holder(*mul->image, *scr->image)) return 0;

  auto shared = mul->image->materialized_shared();
  if (!shared) return fail(shared.error());
  const raster::DynamicImage& operand = **shared;
  const std::uint8_t c = channels_of(x.variant());
  // Equal variant and size let byte k of one image pair with byte k of the other.
  if (c == 0 || operand.variant() != x.variant() || operand.dimensions() != x.dimensions())
    return 0;
  // An empty image (no width or no height) has nothing to fuse: the steps
  // run apart and give the CPU's empty image.
  std::uint64_t len;
  if (__builtin_mul_overflow(std::uint64_t{x.width()} * x.height(), std::uint64_t{c}, &len) ||
      len == 0 || len != x.as_bytes().size() || operand.as_bytes().size() != len)
    return 0;

  // Every byte is written below, so the buffer is not zero-filled first.
  auto out = raster::uninit_bytes(static_cast<std::size_t>(len));
  if (!out) return fail(out.error());
  record_pipeline_allocation(len);
  const std::span<std::uint8_t> o(out->data(), out->size());
  // Both ways give the same bytes; only the length decides between them.
  const bool done = len <= FUSED_SINGLE_CALL_MAX
                        ? simd_fused_multiply_screen_row(x.as_bytes(), operand.as_bytes(), o)
                        : simd_fused_multiply_screen_chunked(o, x.as_bytes(), operand.as_bytes());
  if (!done) return 0;

  auto image = out->size() < len
                   ? Result<raster::DynamicImage>(
                         fail(ZudError::internal("SIMD fused Chops buffer shape mismatch")))
                   : image_utils::raw_bytes_to_image_with_empty(x.width(), x.height(),
                                                                std::move(*out), c, false);
  if (image) image = image::preserve_mode(x.variant(), std::move(*image));
  // Catches a failure of the wrap as well as of preserve_mode.
  if (!image) return fail(image.error());

  // Both operations are opened first, then each turn of the loop records and closes one. Both get
  // the full counts: 100 bytes report 6 vector blocks and a tail of 4, twice.
  begin_pipeline_operation_telemetry("Multiply");
  begin_pipeline_operation_telemetry("Screen");
  for (int k = 0; k < 2; ++k) {
    record_pipeline_operation_vector_blocks(len / 16);
    record_pipeline_operation_scalar_tail(len % 16);
    finish_pipeline_operation_telemetry();
  }
  batch.accept(std::move(*image));
  batch.add_fused(2);
  batch.advance_mode(ops[i + 1]);
  return 2;
}

}  // namespace quarne::compute::pool_simd
