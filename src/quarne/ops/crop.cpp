/*
 * Tests a crop box in a fixed order of errors, then cuts it. Float boxes are checked, rounded and
 * handed to the integer path; the boxes given meet in the signed 64-bit routine, which clamps them
 * to the image and either records one crop or pastes the overlap onto a canvas. The casts to 32
 * bits there are in range only because the extent, range and sign tests have already run.
 */
#include "quarne/ops/crop.h"

#include <cmath>
#include <limits>
#include <utility>

#include "common/format.h"
#include "quarne/image/materialize.h"
#include "quarne/ops/paste.h"

namespace quarne::ops {
namespace {

constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();

Result<void> check_i32(std::int64_t v) {
  if (v > I32_MAX) return fail(ZudError::overflow("signed integer is greater than maximum"));
  if (v < I32_MIN) return fail(ZudError::overflow("signed integer is less than minimum"));
  return {};
}

// Equal edges pass as an empty box. NaN passes as well, since its comparisons are false; the
// rounding step then refuses it.
Result<void> check_order(double left, double upper, double right, double lower) {
  if (left > right) return fail(ZudError::value("Coordinate 'right' is less than 'left'"));
  if (upper > lower) return fail(ZudError::value("Coordinate 'lower' is less than 'upper'"));
  return {};
}

// The blank canvas of a box that takes none of the image's pixels, once the
// image's pixels are known to exist.
Result<Image> computed_canvas(const Image& image, std::uint32_t width, std::uint32_t height) {
  if (auto px = image.materialized_shared(); !px) return fail(std::move(px.error()));
  return crop_canvas(image, width, height);
}

}  // namespace

// Rounds by way of the floor, negative numbers included: 2.5 has floor 2 and stays 2, 3.5 has the
// odd floor 3 and becomes 4, and -2.5 has the odd floor -3 and becomes -2.
Result<std::int64_t> quarne_round(double value) {
  if (std::isnan(value)) return fail(ZudError::value("cannot convert float NaN to integer"));
  if (std::isinf(value))
    return fail(ZudError::overflow("cannot convert float infinity to integer"));
  constexpr double TWO63 = 9223372036854775808.0;
  // 2^63 is exact as a double and 2^63 - 1 is not, hence >= above and < below; -2^63 itself still
  // fits. Beyond this range the cast below would be undefined.
  if (value < -TWO63 || value >= TWO63)
    return fail(ZudError::overflow("Python int too large to convert to C long"));
  const double r = std::floor(value);
  const double d = value - r;
  auto n = static_cast<std::int64_t>(r);
  if (d > 0.5 || (d == 0.5 && (n & 1) != 0)) ++n;
  return n;
}

Result<void> check_crop_extent(std::int64_t width, std::int64_t height) {
  // An empty or negative side counts as 1, so a box of 0 × 200,000,000 is still refused.
  const auto side = [](std::int64_t v) -> unsigned __int128 { return v < 2 ? 1 : v; };
  const unsigned __int128 product = side(width) * side(height);
  if (product > CROP_PIXEL_LIMIT) {
    // Both sides are below 2^63, so the product fits in 126 bits; print it in decimal.
    std::string digits;
    unsigned __int128 p = product;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(p % 10)));
      p /= 10;
    } while (p != 0);
    return fail(ZudError::make(
        ZudError::Kind::DecompressionBombError,
        common::format("Image size ({} pixels) exceeds limit of {} pixels, could be "
                       "decompression bomb DOS attack.",
                       digits, CROP_PIXEL_LIMIT)));
  }
  return {};
}

Result<Image> crop(const Image& image, const std::optional<IntBox>& box) {
  if (!box) return image.copy();
  if (auto r = check_order(box->left, box->upper, box->right, box->lower); !r)
    return fail(std::move(r.error()));
  return crop_signed(image, box->left, box->upper, box->right, box->lower);
}

// Refuses in this order: overflowing subtraction, too large an area, a coordinate outside 32 bits,
// a negative side. A box from 0 to 3,000,000,000 across fails on its area; one from 3,000,000,000
// to 3,000,000,010 and 10 high passes that test and fails on its coordinate.
Result<Image> crop_signed(const Image& image, std::int64_t left, std::int64_t upper,
                          std::int64_t right, std::int64_t lower) {
  std::int64_t width = 0, height = 0;
  if (__builtin_sub_overflow(right, left, &width))
    return fail(ZudError::overflow("crop width overflow"));
  if (__builtin_sub_overflow(lower, upper, &height))
    return fail(ZudError::overflow("crop height overflow"));
  if (auto r = check_crop_extent(width, height); !r) return fail(std::move(r.error()));
  for (std::int64_t v : {left, upper, right, lower})
    if (auto r = check_i32(v); !r) return fail(std::move(r.error()));
  if (width < 0) return fail(ZudError::overflow("crop width exceeds u32"));
  if (height < 0) return fail(ZudError::overflow("crop height exceeds u32"));
  const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  // A box that takes none of the source's pixels still computes them, as a
  // box inside does: a chain that cannot be computed fails here as it fails
  // when loaded, instead of hiding its error behind a blank canvas.
  if (w == 0 || h == 0) return computed_canvas(image, w, h);

  auto size = image.size();
  if (!size) return fail(std::move(size.error()));
  const auto [W, H] = *size;
  const std::int64_t x0 = std::max<std::int64_t>(left, 0), y0 = std::max<std::int64_t>(upper, 0);
  const std::int64_t x1 = std::min<std::int64_t>(right, W), y1 = std::min<std::int64_t>(lower, H);
  // True for a box wholly beside the image. The test must precede the casts below, because x1 or
  // y1 can be negative until it has passed.
  if (x1 <= x0 || y1 <= y0) return computed_canvas(image, w, h);
  auto part = crop_box(image, static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                       static_cast<std::uint32_t>(x1), static_cast<std::uint32_t>(y1));
  if (!part) return part;
  if (left >= 0 && upper >= 0 && right <= W && lower <= H) return part;
  auto canvas = crop_canvas(image, w, h);
  if (!canvas) return canvas;
  // Where the overlap starts on the canvas. For a 100 × 80 image and the box (-10, -5, 50, 40),
  // the canvas is 60 × 45, the overlap 50 × 40 and the offset (10, 5).
  const std::int64_t dx = x0 - left, dy = y0 - upper;
  if (dx > I32_MAX || dy > I32_MAX) return fail(ZudError::value("crop offset overflow"));
  auto pasted = paste_impl(*canvas, PasteSource{std::move(*part)},
                           PasteBox{PastePosition{static_cast<std::int32_t>(dx),
                                                  static_cast<std::int32_t>(dy)}},
                           nullptr);
  if (!pasted) return fail(std::move(pasted.error()));
  return canvas;
}

Result<Image> crop_canvas(const Image& image, std::uint32_t width, std::uint32_t height) {
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (*mode != Mode::P) return Image::new_image(*mode, width, height, 0);
  // The canvas holds only indices, so it needs the source's palette for index 0 to keep its
  // colour. A source without a palette or palette alpha gives empty ones.
  auto canvas = Image::new_palette_index(width, height, 0);
  if (!canvas) return canvas;
  auto* d = std::get_if<PalettedData>(&canvas->variant_mut());
  if (d == nullptr) return fail(ZudError::internal("palette canvas is not paletted"));
  d->palette = image.palette().value_or(Bytes{});
  d->palette_alpha = image.palette_alpha().value_or(Bytes{});
  return canvas;
}

Result<Image> crop_box(const Image& image, std::uint32_t left, std::uint32_t upper,
                       std::uint32_t right, std::uint32_t lower) {
  auto base = materialized_branch(image);
  if (!base) return base;
  return base->push_op(op::Crop{IntBox{static_cast<std::int32_t>(left),
                                       static_cast<std::int32_t>(upper),
                                       static_cast<std::int32_t>(right),
                                       static_cast<std::int32_t>(lower)}});
}

Result<Image> crop_float(const Image& image, const std::optional<FloatBox>& box) {
  if (!box) return crop(image, std::nullopt);
  if (auto r = check_order(box->left, box->upper, box->right, box->lower); !r)
    return fail(std::move(r.error()));
  std::int64_t v[4];
  const double in[4] = {box->left, box->upper, box->right, box->lower};
  bool fits = true;
  for (int i = 0; i < 4; ++i) {
    auto r = quarne_round(in[i]);
    if (!r) return fail(std::move(r.error()));
    v[i] = *r;
    fits = fits && v[i] >= I32_MIN && v[i] <= I32_MAX;
  }
  // IntBox has 32-bit edges, so a larger box goes on in 64 bits and crop_signed picks its error.
  // Rounding keeps the edges in order, so the repeated order check in crop passes.
  if (fits)
    return crop(image, IntBox{static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]),
                              static_cast<std::int32_t>(v[2]), static_cast<std::int32_t>(v[3])});
  return crop_signed(image, v[0], v[1], v[2], v[3]);
}

}  // namespace quarne::ops
