/*
 * Reorients an image by one of seven right-angle methods. Storage with a byte channel count goes
 * to the byte kernels, which fill a newly allocated buffer that is wrapped as the result. Other
 * storage, empty images and 1 × 1 axis swaps use the image's own flips and rotations or the
 * pixel-by-pixel swap. Size-keeping methods return first, and the range check then stops unknown
 * codes before an axis-swapping kernel sees them.
 */
#include "quarne/compute/pool_cpu/geometry/transpose.h"

#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/geometry/transpose_kernels.h"

namespace quarne::compute::pool_cpu::geometry {

using ops::DynamicImage;
using ops::EntryResult;

namespace {

constexpr std::uint64_t TILED_PIXELS = 262144;

// TRANSPOSE and TRANSVERSE on any storage: whole pixels moved one by one.
EntryResult swap_axes_generic(const DynamicImage& image, std::uint8_t m) {
  const auto [w, h] = image.dimensions();
  auto out = DynamicImage::create(image.variant(), h, w);
  if (!out) return out;
  const std::size_t px = image.bytes_per_pixel();
  const auto src = image.as_bytes();
  out->visit_mut([&](auto& b) {
    auto* dst = reinterpret_cast<std::uint8_t*>(b.inner_pixels_mut().data());
    for (std::uint32_t y = 0; y < w; ++y)
      for (std::uint32_t x = 0; x < h; ++x) {
        // Output row y holds source column y, or w − 1 − y for TRANSVERSE: with w = 3 and h = 2,
        // output (0, 0) then reads source (2, 1). Every m other than TRANSPOSE takes the
        // TRANSVERSE mapping, so the caller must have settled the other methods.
        const std::uint32_t sx = m == TRANSPOSE ? y : w - 1 - y;
        const std::uint32_t sy = m == TRANSPOSE ? x : h - 1 - x;
        std::memcpy(dst + (std::size_t{y} * h + x) * px, src.data() + (std::size_t{sy} * w + sx) * px, px);
      }
  });
  return out;
}

}  // namespace

EntryResult transpose(const DynamicImage& image, const PipelineOp& op, const ops::ModeArg&) {
  auto r = ops::expect_op<op::Transpose>(op);
  if (!r) return fail(r.error());
  const auto m = static_cast<std::uint8_t>((*r)->method);
  const auto [w, h] = image.dimensions();
  const unsigned c = ops::byte_channels(image.variant());
  const bool keeps_size = m == FLIP_LEFT_RIGHT || m == FLIP_TOP_BOTTOM || m == ROTATE_180;

  if (keeps_size) {
    if (c != 0 && w >= 1 && h >= 1) {
      auto dims = CheckedDims::create(w, h, static_cast<std::uint8_t>(c));
      if (!dims) return fail(dims.error());
      auto out = dims->alloc_buffer();
      if (!out) return fail(out.error());
      // ROTATE_180 sets both reversal flags; each flip clears the flag of the other axis.
      transpose_bytes_rows(image.as_bytes().data(), out->data(), w, h, c, m != FLIP_TOP_BOTTOM,
                           m != FLIP_LEFT_RIGHT);
      return ops::wrap_bytes(w, h, std::move(*out), c, false);
    }
    if (m == FLIP_LEFT_RIGHT) return image.fliph();
    if (m == FLIP_TOP_BOTTOM) return image.flipv();
    return image.rotate180();
  }
  if (m > TRANSVERSE) return fail(ZudError::value("invalid transpose method"));

  if (c != 0 && w >= 1 && h >= 1 && !(w == 1 && h == 1)) {
    auto dims = CheckedDims::create(h, w, static_cast<std::uint8_t>(c));
    if (!dims) return fail(dims.error());
    auto out = dims->alloc_buffer();
    if (!out) return fail(out.error());
    const auto* src = image.as_bytes().data();
    // Both sides must fill a tile as well: 1024 × 256 reaches the pixel limit and is tiled, while
    // 16384 × 16 reaches it but stays serial.
    if (w >= 32 && h >= 32 && std::uint64_t{w} * h >= TILED_PIXELS) {
      transpose_bytes_tiled(src, out->data(), w, h, c, m);
    } else {
      transpose_bytes_serial(src, out->data(), w, h, c, m);
    }
    return ops::wrap_bytes(h, w, std::move(*out), c, false);
  }
  // The storage's rotate90 turns clockwise, ROTATE_90 counter-clockwise.
  if (m == ROTATE_90) return image.rotate270();
  if (m == ROTATE_270) return image.rotate90();
  return swap_axes_generic(image, m);
}

}  // namespace quarne::compute::pool_cpu::geometry

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(transpose,
    core_row(OpKind::Transpose, "transpose.wgsl", geometry::transpose))
