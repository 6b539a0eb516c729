#include "quarne/compute/pool_cpu/ops/canvas.h"

#include <algorithm>
#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/parallel.h"

namespace quarne::compute::pool_cpu::ops {

bool natural_byte_mode(DynamicVariant v, const ModeArg& mode) {
  if (!mode) return byte_channels(v) != 0;
  switch (v) {
    case DynamicVariant::ImageLuma8: return mode_is(mode, Mode::L);
    case DynamicVariant::ImageLumaA8: return mode_is(mode, Mode::LA);
    case DynamicVariant::ImageRgb8: return mode_in(mode, {Mode::RGB, Mode::HSV});
    case DynamicVariant::ImageRgba8: return mode_in(mode, {Mode::RGBA, Mode::RGBX, Mode::CMYK});
    default: return false;
  }
}

void fill_pixels(std::uint8_t* row, std::uint32_t w, unsigned bpp,
                 const std::array<std::uint8_t, 4>& pixel) {
  // The buffers come zeroed: an all-zero pixel needs no writes.
  if (std::all_of(pixel.begin(), pixel.begin() + bpp, [](std::uint8_t b) { return b == 0; }))
    return;
  if (bpp == 1) {
    std::memset(row, pixel[0], w);
    return;
  }
  for (std::uint32_t i = 0; i < w; ++i) std::memcpy(row + std::size_t{i} * bpp, pixel.data(), bpp);
}

EntryResult place_on_canvas(std::span<const std::uint8_t> src, std::size_t stride,
                            std::uint32_t cols, std::uint32_t rows, std::uint32_t w,
                            std::uint32_t h, std::uint64_t x0, std::uint64_t y0, unsigned bpp,
                            std::array<std::uint8_t, 4> pixel) {
  auto dims = CheckedDims::create(w, h, static_cast<std::uint8_t>(bpp));
  if (!dims) return fail(std::move(dims.error()));
  auto out = dims->alloc_buffer();
  if (!out) return fail(std::move(out.error()));
  const std::uint64_t n_cols = x0 >= w ? 0 : std::min<std::uint64_t>(cols, w - x0);
  const std::uint64_t n_rows = y0 >= h ? 0 : std::min<std::uint64_t>(rows, h - y0);
  // Never read past the source, whatever the caller's counts.
  const std::uint64_t avail_rows = stride == 0 ? 0 : src.size() / stride;
  const std::uint64_t copy_rows = std::min(n_rows, avail_rows);
  const std::size_t copy_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(n_cols * bpp, stride));
  const std::size_t row_len = std::size_t{w} * bpp;
  std::uint8_t* o = out->data();
  auto body = [&](std::uint32_t a, std::uint32_t b) {
    for (std::uint32_t y = a; y < b; ++y) {
      std::uint8_t* row = o + y * row_len;
      fill_pixels(row, w, bpp, pixel);
      if (copy_bytes != 0 && y >= y0 && y - y0 < copy_rows)
        std::memcpy(row + x0 * bpp, src.data() + (y - y0) * stride, copy_bytes);
    }
  };
  if (dims->pixel_count >= ROW_PARALLEL_PIXELS)
    parallel::for_each_row_band(h, 1, body);
  else
    body(0, h);
  return wrap_bytes(w, h, std::move(*out), bpp, false);
}

}  // namespace quarne::compute::pool_cpu::ops
