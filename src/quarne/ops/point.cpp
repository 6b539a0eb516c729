/*
 * Applies lookup tables and linear maps to pixel samples along two paths. Byte tables are only
 * recorded: both replicated forms settle the table's length and hand it to eval, which pushes one
 * Eval operation and computes no pixel. The linear map and the float table work at once: they
 * check the mode, fetch the pixels, run over the rows in parallel bands and wrap the result as an
 * image. Each band writes its own rows, so the workers share only data that they read.
 */
#include "quarne/ops/point.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/format.h"
#include "quarne/image/bands.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/materialize.h"
#include "quarne/image/raw_bytes_io.h"
#include "quarne/parallel.h"

namespace quarne::ops::module_fns {

namespace {

constexpr std::size_t MIN_ROWS = 16;

ZudError unsupported_mode() { return ZudError::value("point operation not supported for this mode"); }

// y rounded toward zero inside [lo, hi]; NaN gives 0.
template <class T>
T clamp_truncate(double y, double lo, double hi) {
  // NaN would pass both comparisons below and reach the cast, where its conversion to an integer
  // is undefined. Infinities are caught by the bounds, which must themselves fit T. With [0,
  // 65535], 70000.0 gives 65535 and 2.9 gives 2.
  if (std::isnan(y)) return 0;
  if (y < lo) y = lo;
  if (y > hi) y = hi;
  return static_cast<T>(y);
}

// Applies f to every 32-bit sample (four bytes, low byte first) of the rows.
template <class F>
void map_words(std::span<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height, F f) {
  // Widened before the multiplication: a width of 2^30 times 4 would wrap to 0 in 32 bits.
  const std::size_t row = std::size_t{width} * 4;
  parallel::for_each_row_band(height, MIN_ROWS, [&](std::uint32_t y0, std::uint32_t y1) {
    std::uint8_t* p = bytes.data() + row * y0;
    std::uint8_t* end = bytes.data() + row * y1;
    for (; p < end; p += 4) {
      // Copying through a local word avoids the alignment and aliasing rules that a cast of p
      // would break.
      std::uint32_t w;
      std::memcpy(&w, p, 4);
      w = f(w);
      std::memcpy(p, &w, 4);
    }
  });
}

}  // namespace

// The operation holds its own copy, so the caller's table need only live until this returns.
Image eval(const Image& image, std::span<const std::uint8_t> table) {
  return image.push_op(op::Eval{std::make_shared<const Bytes>(table.begin(), table.end())});
}

Result<Image> eval_replicated(const Image& image, std::span<const std::uint8_t> table,
                              std::uint32_t n) {
  if (n < 1 || n > 4) return fail(ZudError::value("invalid band count"));
  // With n at most 4 the product is at most 1024 and cannot wrap. For n = 1 both accepted lengths
  // are 256 and this branch takes the table.
  if (table.size() == 256u * n) return eval(image, table);
  if (table.size() == 256) {
    Bytes full;
    full.reserve(256u * n);
    // For n = 3 this makes 768 entries, band b reading its copy from entry 256 × b.
    for (std::uint32_t b = 0; b < n; ++b) full.insert(full.end(), table.begin(), table.end());
    return eval(image, full);
  }
  return fail(ZudError::value(common::format("wrong number of lut entries: expected 256 or {} got {}",
                                             256u * n, table.size())));
}

Result<Image> eval_replicated_for_image(const Image& image, std::span<const std::uint8_t> table) {
  auto bands = image::getbands(image);
  if (!bands) return fail(std::move(bands.error()));
  return eval_replicated(image, table, static_cast<std::uint32_t>(bands->size()));
}

Result<Image> eval_point_transform(const Image& image, double scale, double offset) {
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  const bool grey16 = mode_i16(*mode);
  // Refused before materialize, so an unsupported mode costs no pixel work.
  if (!grey16 && *mode != Mode::F && *mode != Mode::I) return fail(unsupported_mode());
  auto px = materialize(image);
  if (!px) return fail(std::move(px.error()));
  raster::DynamicImage& dyn = *px;
  const auto [w, h] = dyn.dimensions();
  if (grey16) {
    auto* buf = dyn.get_if_mut<raster::Luma16Buffer>();
    if (!buf) return fail(ZudError::internal("I;16 image has no 16-bit scalar storage"));
    std::span<std::uint16_t> s = buf->inner_pixels_mut();
    parallel::for_each_row_band(h, MIN_ROWS, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::size_t i = std::size_t{w} * y0; i < std::size_t{w} * y1; ++i) {
        const double prod = static_cast<double>(s[i]) * scale;
        // A sample of 40000 with scale 2 and offset 0 saturates at 65535; 5 × 0.5 + 0.2 = 2.7 is
        // stored as 2.
        s[i] = clamp_truncate<std::uint16_t>(prod + offset, 0.0, 65535.0);
      }
    });
  } else {
    // "I" and "F" pixels both sit in four-byte storage, one 32-bit sample per pixel, so the mode
    // alone decides how a word is read.
    auto* buf = dyn.get_if_mut<raster::Rgba8Buffer>();
    if (!buf) {
      return fail(ZudError::internal(*mode == Mode::F ? "F image has no four-byte scalar storage"
                                                  : "I image has no four-byte scalar storage"));
    }
    std::span<std::uint8_t> bytes = buf->inner_pixels_mut();
    if (*mode == Mode::F) {
      map_words(bytes, w, h, [&](std::uint32_t v) {
        const double prod = static_cast<double>(std::bit_cast<float>(v)) * scale;
        return std::bit_cast<std::uint32_t>(static_cast<float>(prod + offset));
      });
    } else {
      // The word is read as signed: 0xFFFFFFFF is -1, and scale 2 turns it into -2, stored as
      // 0xFFFFFFFE.
      map_words(bytes, w, h, [&](std::uint32_t v) {
        const double prod = static_cast<double>(static_cast<std::int32_t>(v)) * scale;
        return static_cast<std::uint32_t>(
            clamp_truncate<std::int32_t>(prod + offset, -2147483648.0, 2147483647.0));
      });
    }
  }
  return Image::from_dynamic(std::move(dyn), *mode);
}

Result<Image> eval_float_table(const Image& image, std::span<const double> table) {
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  auto bands = image::getbands(image);
  if (!bands) return fail(std::move(bands.error()));
  // The length is judged before the mode, so an image that fails both tests reports the table.
  if (table.size() != 256 * bands->size()) return fail(ZudError::value("wrong number of lut entries"));
  if (!mode_in(*mode, {Mode::One, Mode::L, Mode::P})) return fail(unsupported_mode());
  auto px = materialized_shared_for_ops(image);
  if (!px) return fail(std::move(px.error()));
  auto grey = (*px)->to_luma8();
  if (!grey) return fail(std::move(grey.error()));
  const auto [w, h] = grey->dimensions();
  std::uint32_t words[256];
  // Narrowing the 256 entries once leaves the pixel loop a plain copy of four bytes, and a byte
  // index cannot leave the array.
  for (int v = 0; v < 256; ++v) words[v] = std::bit_cast<std::uint32_t>(static_cast<float>(table[v]));
  const std::span<const std::uint8_t> src = grey->samples();
  // The buffer starts uninitialised, so the loop has to fill all of it: sample i goes to bytes 4i
  // to 4i + 3.
  auto out = raster::uninit_bytes(src.size() * 4);
  if (!out) return fail(std::move(out.error()));
  std::uint8_t* dst = out->data();
  parallel::for_each_row_band(h, MIN_ROWS, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t i = std::size_t{w} * y0; i < std::size_t{w} * y1; ++i)
      std::memcpy(dst + i * 4, &words[src[i]], 4);
  });
  return image::frombytes_with_data("F", w, h, std::move(*out));
}

}  // namespace quarne::ops::module_fns
