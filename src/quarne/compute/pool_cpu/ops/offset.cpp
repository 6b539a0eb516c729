#include "quarne/compute/pool_cpu/ops/chops.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/ops/imageops_kernels.h"

namespace quarne::compute::pool_cpu::ops::chops {

// Wrap-around shift of whole pixels on the image's own storage, no
// conversion; 16-bit grey moves whole samples like every other storage.
EntryResult offset(const DynamicImage& image, const PipelineOp& op, const ModeArg& /*mode*/) {
  auto r = expect_op<op::Offset>(op);
  if (!r) return fail(r.error());
  const std::int32_t dx = (*r)->x, dy = (*r)->y;
  const auto [w, h] = image.dimensions();
  auto out = DynamicImage::create(image.variant(), w, h);
  if (!out) return out;
  if (w == 0 || h == 0) return out;

  const std::size_t px = image.bytes_per_pixel();
  const auto src = image.as_bytes();
  out->visit_mut([&](auto& b) {
    auto samples = b.inner_pixels_mut();
    imageops::offset_pixels(src.data(), reinterpret_cast<std::uint8_t*>(samples.data()), w, h, px,
                            dx, dy);
  });
  return out;
}

}  // namespace quarne::compute::pool_cpu::ops::chops

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(offset,
    core_row(OpKind::Offset, "offset.wgsl", ops::chops::offset))
