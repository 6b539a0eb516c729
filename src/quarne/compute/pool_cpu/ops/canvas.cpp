/*
 * Builds a new image by filling a canvas with one pixel value and laying a window of source
 * samples over it at an offset. The 8-bit and 16-bit entries both check the dimensions, allocate
 * the output, pass it to the shared template compose and wrap the result as an image. The template
 * works in samples, not bytes, so strides and lengths passed to it count elements of T. Errors
 * from the size check or the allocation are returned before any pixel is written.
 */
#include "quarne/compute/pool_cpu/ops/canvas.h"

#include <algorithm>
#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/parallel.h"
#include "quarne/telemetry_counters.h"

namespace quarne::compute::pool_cpu::ops {

namespace {

// Reads only the first c entries of pixel, so c must be at most 4.
template <class T>
void fill_samples(T* row, std::uint32_t w, unsigned c, const std::array<T, 4>& pixel) {
  // The buffers come zeroed: an all-zero pixel needs no writes.
  if (std::all_of(pixel.begin(), pixel.begin() + c, [](T s) { return s == 0; })) return;
  if constexpr (sizeof(T) == 1) {
    if (c == 1) {
      std::memset(row, pixel[0], w);
      return;
    }
  }
  for (std::uint32_t i = 0; i < w; ++i) std::copy_n(pixel.data(), c, row + std::size_t{i} * c);
}

// Fills `out` (w × h pixels of c samples, zeroed) with `pixel` and copies the
// window of `src` to (x0, y0), cut at the canvas edges and at the source's end.
template <class T>
void compose(std::span<const T> src, std::size_t stride, std::uint32_t cols, std::uint32_t rows,
             std::uint32_t w, std::uint32_t h, std::uint64_t x0, std::uint64_t y0, unsigned c,
             const std::array<T, 4>& pixel, T* out) {
  // Testing x0 >= w first keeps the unsigned w - x0 from wrapping. With w = 10, x0 = 7 and cols =
  // 5, three columns remain.
  const std::uint64_t n_cols = x0 >= w ? 0 : std::min<std::uint64_t>(cols, w - x0);
  const std::uint64_t n_rows = y0 >= h ? 0 : std::min<std::uint64_t>(rows, h - y0);
  // Only whole source rows count: 25 samples at stride 10 give 2 rows. A zero stride gives none
  // and avoids the division.
  const std::uint64_t copy_rows = std::min(n_rows, stride == 0 ? 0 : src.size() / stride);
  // Capped at the stride so that a row never copies samples of the next one.
  const std::size_t copy_len = static_cast<std::size_t>(std::min<std::uint64_t>(n_cols * c, stride));
  const std::size_t row_len = std::size_t{w} * c;
  auto body = [&](std::uint32_t a, std::uint32_t b) {
    for (std::uint32_t y = a; y < b; ++y) {
      T* row = out + y * row_len;
      fill_samples(row, w, c, pixel);
      // When x0 lies past the right edge, copy_len is 0 and the destination pointer is never
      // formed.
      if (copy_len != 0 && y >= y0 && y - y0 < copy_rows)
        std::copy_n(src.data() + (y - y0) * stride, copy_len, row + x0 * c);
    }
  };
  if (std::uint64_t{w} * h >= ROW_PARALLEL_PIXELS)
    parallel::for_each_row_band(h, 1, body);
  else
    body(0, h);
}

}  // namespace

// Without a mode, a variant needs only a nonzero byte channel count; with one, the mode must also
// fit the stored layout.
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

// The row must already be zeroed, since an all-zero pixel leaves it untouched.
void fill_pixels(std::uint8_t* row, std::uint32_t w, unsigned bpp,
                 const std::array<std::uint8_t, 4>& pixel) {
  fill_samples(row, w, bpp, pixel);
}

EntryResult place_on_canvas(std::span<const std::uint8_t> src, std::size_t stride,
                            std::uint32_t cols, std::uint32_t rows, std::uint32_t w,
                            std::uint32_t h, std::uint64_t x0, std::uint64_t y0, unsigned bpp,
                            std::array<std::uint8_t, 4> pixel) {
  auto dims = CheckedDims::create(w, h, static_cast<std::uint8_t>(bpp));
  if (!dims) return fail(std::move(dims.error()));
  auto out = dims->alloc_buffer();
  if (!out) return fail(std::move(out.error()));
  compose(src, stride, cols, rows, w, h, x0, y0, bpp, pixel, out->data());
  return wrap_bytes(w, h, std::move(*out), bpp, false);
}

EntryResult place_luma16_on_canvas(const raster::Luma16Buffer& src, std::uint32_t cols,
                                   std::uint32_t rows, std::uint32_t w, std::uint32_t h,
                                   std::uint64_t x0, std::uint64_t y0, std::uint16_t sample) {
  // Two bytes per pixel make byte_len the true size, while the buffer below is sized in samples by
  // pixel_count.
  auto dims = CheckedDims::create(w, h, 2);
  if (!dims) return fail(std::move(dims.error()));
  auto out = raster::zeroed_samples<std::uint16_t>(static_cast<std::size_t>(dims->pixel_count));
  if (!out) return fail(std::move(out.error()));
  record_pipeline_allocation(dims->byte_len);
  compose(src.samples(), std::size_t{src.width()}, cols, rows, w, h, x0, y0, 1,
          std::array<std::uint16_t, 4>{sample}, out->data());
  auto b = raster::Luma16Buffer::from_raw(w, h, std::move(*out));
  if (!b) return fail(ZudError::internal("canvas length checked but refused"));
  return DynamicImage(std::move(*b));
}

}  // namespace quarne::compute::pool_cpu::ops
