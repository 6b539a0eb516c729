#include "quarne/compute/pool_cpu/ops/chops.h"
#include "quarne/compute/pool_cpu/ops/imageops_kernels.h"

namespace quarne::compute::pool_cpu::ops::chops {

// Wrap-around shift on the image's own storage, no conversion.
EntryResult offset(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto r = expect_op<op::Offset>(op);
  if (!r) return fail(r.error());
  const std::int32_t dx = (*r)->x, dy = (*r)->y;
  const auto [w, h] = image.dimensions();
  auto out = DynamicImage::create(image.variant(), w, h);
  if (!out) return out;
  if (w == 0 || h == 0) return out;

  if (const auto* grey16 = image.get_if<raster::Luma16Buffer>()) {
    // Narrow byte path: the first w bytes of each 2w-byte row shift as one-byte
    // pixels; the rest of the row stays 0.
    const bool big = mode_is(mode, "I;16B");
    const auto s = grey16->samples();
    auto d = out->get_if_mut<raster::Luma16Buffer>()->inner_pixels_mut();
    const std::uint32_t kx = imageops::wrap_start(dx, w), ky = imageops::wrap_start(dy, h);
    auto byte_at = [&](std::size_t row, std::size_t i) -> std::uint8_t {
      const std::uint16_t v = s[row * w + i / 2];
      const bool high = (i % 2 == 0) == big;
      return static_cast<std::uint8_t>(high ? v >> 8 : v & 0xFF);
    };
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::size_t sy = (std::uint64_t{y} + ky) % h;
      for (std::uint32_t c = 0; c < w; ++c) {
        const std::uint8_t byte = byte_at(sy, (std::uint64_t{c} + kx) % w);
        std::uint16_t& t = d[std::size_t{y} * w + c / 2];
        const bool high = (c % 2 == 0) == big;
        t = static_cast<std::uint16_t>(high ? (t & 0x00FF) | (byte << 8) : (t & 0xFF00) | byte);
      }
    }
    return out;
  }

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
