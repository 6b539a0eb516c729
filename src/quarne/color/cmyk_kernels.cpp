// CMYK to RGB, RGB to CMYK, and CMYK to bilevel and grey by truncation.
#include "quarne/checked_dims.h"
#include "quarne/color/kernel_support.h"
#include "quarne/color/kernels.h"
#include "quarne/parallel.h"

namespace quarne::color {

using raster::DynamicImage;

namespace {

// f(first_pixel, pixel_count) over whole rows: serially below the parallel
// threshold (or when not allowed), else one row band per work item.
template <class F>
void over_rows(std::uint32_t w, std::uint32_t h, bool may_split, F f) {
  const std::uint64_t n = std::uint64_t{w} * h;
  if (!may_split || n < PARALLEL_MIN_PIXELS) return f(std::size_t{0}, static_cast<std::size_t>(n));
  parallel::for_each_row_band(h, 1, [&](std::uint32_t y0, std::uint32_t y1) {
    f(std::size_t{y0} * w, std::size_t{y1 - y0} * w);
  });
}

Result<raster::Luma8Buffer> cmyk_truncate(const DynamicImage& img, bool bilevel) {
  const auto [w, h] = img.dimensions();
  // Sizes first, so that an oversized image allocates nothing.
  auto dims = CheckedDims::create(w, h, 1);
  if (!dims) return fail(std::move(dims.error()));
  std::optional<raster::Rgba8Buffer> scratch;
  auto src = detail::samples_as(img, scratch);
  if (!src) return fail(std::move(src.error()));
  if (src->size() != 4 * dims->pixel_count)
    return fail(ZudError::internal("CMYK binary conversion source buffer mismatch"));
  auto out = dims->alloc_buffer();
  if (!out) return fail(std::move(out.error()));
  const std::uint8_t* s = src->data();
  std::uint8_t* d = out->data();
  over_rows(w, h, bilevel, [&](std::size_t first, std::size_t count) {
    rows::cmyk_to_grey(s + 4 * first, d + first, count, bilevel);
  });
  return detail::wrap<raster::Luma8Buffer>(w, h, std::move(*out));
}

}  // namespace

Result<DynamicImage> cmyk_to_rgb(const DynamicImage& img) {
  const auto [w, h] = img.dimensions();
  return detail::map_dynamic<raster::Rgba8Buffer, raster::Rgb8Buffer>(
      img, [w, h](const std::uint8_t* s, std::uint8_t* d, std::size_t) {
        over_rows(w, h, true, [&](std::size_t first, std::size_t count) {
          rows::cmyk_to_rgb(s + 4 * first, d + 3 * first, count);
        });
      });
}

Result<raster::Rgba8Buffer> rgb_to_cmyk_inverse(const raster::Rgb8Buffer& rgb) {
  auto out = detail::plane(4 * std::uint64_t{rgb.pixel_count()}, false);
  if (!out) return fail(std::move(out.error()));
  rows::rgb_to_cmyk(rgb.samples().data(), out->data(), rgb.pixel_count());
  return detail::wrap<raster::Rgba8Buffer>(rgb.width(), rgb.height(), std::move(*out));
}

Result<raster::Luma8Buffer> cmyk_to_binary_truncate(const DynamicImage& img) {
  return cmyk_truncate(img, true);
}

Result<raster::Luma8Buffer> cmyk_to_grayscale_truncate(const DynamicImage& img) {
  return cmyk_truncate(img, false);
}

}  // namespace quarne::color
