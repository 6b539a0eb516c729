/*
 * Cuts a rectangle out of an image by copying whole row segments of bytes into a new buffer. The
 * box is checked against the source first, because the copy computes raw pointers from it. Storage
 * for which byte_channels gives zero goes to the image's own crop_imm, and large outputs are
 * copied in parallel row bands.
 */
#include "quarne/compute/pool_cpu/geometry/crop.h"

#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/telemetry.h"
#include "quarne/parallel.h"

namespace quarne::compute::pool_cpu::geometry {

namespace {

// Output size from which rows are copied on the pool.
constexpr std::uint64_t CROP_PARALLEL_BYTES = 4194304;

}  // namespace

ops::EntryResult crop(const ops::DynamicImage& image, const PipelineOp& op, const ops::ModeArg&) {
  auto rec = ops::expect_op<op::Crop>(op);
  if (!rec) return fail(rec.error());
  const IntBox& b = (*rec)->box;
  const auto left = static_cast<std::uint32_t>(b.left), upper = static_cast<std::uint32_t>(b.upper);
  const auto right = static_cast<std::uint32_t>(b.right), lower = static_cast<std::uint32_t>(b.lower);
  if (right < left) return fail(ZudError::internal("crop pipeline width underflow after normalization"));
  if (lower < upper)
    return fail(ZudError::internal("crop pipeline height underflow after normalization"));
  const auto [W, H] = image.dimensions();
  // The front only records boxes inside the image; anything else would read
  // outside the source.
  if (b.left < 0 || b.upper < 0 || right > W || lower > H)
    return fail(ZudError::value("crop box lies outside the image"));
  // Neither subtraction can wrap, since inverted boxes were refused above.
  const std::uint32_t width = right - left, height = lower - upper;

  const unsigned c = ops::byte_channels(image.variant());
  if (c == 0) return image.crop_imm(left, upper, width, height);
  auto dims = CheckedDims::create(width, height, static_cast<std::uint8_t>(c));
  if (!dims) return fail(std::move(dims.error()));
  auto out = ops::zeroed_bytes(dims->byte_len);
  if (!out) return fail(std::move(out.error()));
  record_pipeline_allocation(dims->byte_len);
  // Both are in bytes. Cropping 4 columns from left 2, upper 1 of a 10-pixel-wide three-channel
  // source gives row 12, stride 30 and a first byte at 30 + 6 = 36.
  const std::size_t row = std::size_t{width} * c, stride = std::size_t{W} * c;
  const std::uint8_t* src = image.as_bytes().data() + std::size_t{upper} * stride + std::size_t{left} * c;
  std::uint8_t* dst = out->data();
  // Bands write disjoint output rows and only read the source, so they need no locking.
  auto copy_rows = [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) std::memcpy(dst + y * row, src + y * stride, row);
  };
  if (dims->byte_len >= CROP_PARALLEL_BYTES)
    parallel::for_each_row_band(height, 1, copy_rows);
  else
    copy_rows(0, height);
  return ops::wrap_bytes(width, height, std::move(*out), c, false);
}

}  // namespace quarne::compute::pool_cpu::geometry

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(crop,
    core_row(OpKind::Crop, "crop.wgsl", geometry::crop))
