/*
 * Builds the two gradients and the Mandelbrot image directly in a byte buffer, with no source
 * picture. The linear gradient repeats a 16-byte pattern along each row, and the radial one copies
 * a ready table. The Mandelbrot code iterates eight pixels at a time and gives the rest of each
 * row to the scalar pixel function. Each generator records its work before wrapping the buffer as
 * an image, so the caller must have the telemetry operation open already.
 */
#include "quarne/compute/pool_simd/generators.h"

#include <cmath>
#include <cstring>
#include <hwy/highway.h>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/telemetry.h"
#include "quarne/ops/generators.h"
#include "quarne/ops/module_fns.h"
#include "quarne/raster/buffer.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using raster::DynamicImage;

namespace {

constexpr std::size_t SIDE = 256;
// Bytes per pattern copy. A gradient row of 256 or 1024 bytes is a whole number of these, so no
// tail is needed.
constexpr std::size_t L = 16;

using DD = hn::Full128<double>;
using VD = hn::Vec128<double>;
constexpr std::size_t PAIRS = 4;  // 8 pixels a block

// sat(e · 255 / q): escaping at the last step (e = q + 1) saturates.
std::uint8_t escape_value(std::uint64_t e, std::uint64_t q) {
  // With q = 100, e = 50 gives 12750 / 100 = 127, while e = 101 gives 257 and is cut to 255.
  const std::uint64_t v = e * 255 / q;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

// One row's whole 8-pixel blocks; returns the 8-lane steps taken. Every lane
// keeps the step at which it escaped (0: never), so a step needs no lane
// extraction, only the test whether any lane is still open.
std::uint64_t mandelbrot_blocks(std::uint8_t* row, std::uint32_t blocks, double dx, double x0,
                                double ci, std::uint32_t q, double margin) {
  const DD d;
  using M = decltype(hn::Eq(hn::Zero(d), hn::Zero(d)));
  const auto vci = hn::Set(d, ci), y2 = hn::Set(d, ci * ci), quarter = hn::Set(d, 0.25);
  const auto one = hn::Set(d, 1.0), vb = hn::Set(d, margin), bulb = hn::Set(d, 0.0625);
  const auto y2q = hn::Mul(y2, quarter), abs_y2q = hn::Abs(y2q);
  const auto two = hn::Set(d, 2.0), escape = hn::Set(d, 100.0), vdx = hn::Set(d, dx);
  const auto vx0 = hn::Set(d, x0);
  std::uint64_t steps = 0;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    VD cr[PAIRS], zr[PAIRS], zi[PAIRS], esc[PAIRS];
    M open[PAIRS];
    auto any = hn::Zero(d);
    for (std::size_t p = 0; p < PAIRS; ++p) {
      // Column numbers of the two lanes: block 3, pair 2 holds columns 28 and 29.
      const auto xs = hn::Iota(d, static_cast<double>(std::uint64_t{b} * 8 + 2 * p));
      // z starts at c rather than at 0, so the first step already tests c itself.
      cr[p] = zr[p] = hn::Add(hn::Mul(xs, vdx), vx0);
      zi[p] = vci;
      esc[p] = hn::Zero(d);
      // Closed-form test for the main cardioid, whose points never escape: with s = t * t + y2, a
      // point is inside when s * (s + t) < y2 / 4. The margin term shrinks the region, so points
      // close to its edge are iterated instead of assumed inside. For c = 0, t = -0.25, s = 0.0625
      // and the product is about -0.0117, below 0.
      const auto t = hn::Sub(cr[p], quarter);
      const auto s = hn::Add(hn::Mul(t, t), y2);
      const auto pp = hn::Mul(hn::Add(t, s), s);
      const auto cardioid =
          hn::Gt(hn::Sub(y2q, hn::Mul(hn::Add(hn::Add(hn::Abs(pp), one), abs_y2q), vb)), pp);
      // The same idea for the disc of radius 1/4 around -1, where the squared distance must be
      // below 0.0625 less the margin.
      const auto c1 = hn::Add(cr[p], one);
      const auto u = hn::Add(hn::Mul(c1, c1), y2);
      const auto in_bulb = hn::Gt(hn::Sub(bulb, hn::Mul(hn::Add(hn::Abs(u), one), vb)), u);
      open[p] = hn::Not(hn::Or(cardioid, in_bulb));
      any = hn::Or(any, hn::VecFromMask(d, open[p]));
    }
    // Early-out pixels stay 0, as do those that never escape.
    for (std::uint64_t e = 1; !hn::AllFalse(d, hn::MaskFromVec(any)); ++e) {
      ++steps;
      const auto ve = hn::Set(d, static_cast<double>(e));
      any = hn::Zero(d);
      for (std::size_t p = 0; p < PAIRS; ++p) {
        const auto xx = hn::Mul(zr[p], zr[p]), yy = hn::Mul(zi[p], zi[p]);
        // Escaped lanes go on being computed along with the rest; masking with open keeps a later
        // step from overwriting the first escape.
        const auto out = hn::And(hn::Gt(hn::Add(xx, yy), escape), open[p]);
        esc[p] = hn::IfThenElse(out, ve, esc[p]);
        open[p] = hn::AndNot(out, open[p]);
        any = hn::Or(any, hn::VecFromMask(d, open[p]));
        // zi must be updated before zr, because it needs the old zr; zr itself uses the squares
        // saved above.
        zi[p] = hn::Add(hn::Mul(zi[p], hn::Mul(two, zr[p])), vci);
        zr[p] = hn::Add(hn::Sub(xx, yy), cr[p]);
      }
      if (e > q) break;
    }
    std::uint8_t* out = row + std::size_t{b} * 8;
    // A lane at 0 writes nothing and keeps the byte already in the row, so the row has to arrive
    // zeroed.
    for (std::size_t p = 0; p < PAIRS; ++p) {
      alignas(16) double lanes[2];
      hn::Store(esc[p], d, lanes);
      for (unsigned i = 0; i < 2; ++i)
        if (lanes[i] != 0) out[2 * p + i] = escape_value(static_cast<std::uint64_t>(lanes[i]), q);
    }
  }
  return steps;
}

}  // namespace

// Row y holds the value y all the way across, as a byte, a 32-bit integer or a float. Mode "1" has
// only row 0 black and 255 everywhere below.
Result<DynamicImage> simd_linear_gradient_generate(std::string_view mode) {
  const std::optional<Mode> m = mode_from_text(mode);
  std::size_t bpp;
  if (mode_in(m, {Mode::L, Mode::P, Mode::One})) bpp = 1;
  else if (mode_in(m, {Mode::I, Mode::F})) bpp = 4;
  else return fail(refusal("LinearGradient"));
  auto buf = raster::uninit_bytes(SIDE * SIDE * bpp);
  if (!buf) return fail(buf.error());
  const std::size_t row = SIDE * bpp;
  for (std::size_t y = 0; y < SIDE; ++y) {
    alignas(16) std::uint8_t pattern[L];
    if (bpp == 1) {
      std::memset(pattern, m == Mode::One ? (y == 0 ? 0 : 255) : static_cast<int>(y), L);
    } else {
      const std::int32_t iv = static_cast<std::int32_t>(y);
      const float fv = static_cast<float>(y);
      for (std::size_t i = 0; i < L; i += 4)
        m == Mode::I ? std::memcpy(pattern + i, &iv, 4) : std::memcpy(pattern + i, &fv, 4);
    }
    for (std::size_t x = 0; x < row; x += L) std::memcpy(buf->data() + y * row + x, pattern, L);
  }
  // That is 4096 copies for one-byte pixels and 16384 for four-byte ones.
  record_pipeline_operation_vector_blocks(SIDE * row / L);
  record_pipeline_operation_path(PATH_VECTOR);
  return image_utils::raw_bytes_to_image_with_empty(SIDE, SIDE, std::move(*buf), bpp, false);
}

// The buffer takes its size from the table, but the wrap says 256 x 256 at one byte, so the table
// must hold 65536 bytes.
Result<DynamicImage> simd_radial_gradient_generate() {
  const auto& t = ops::module_fns::RADIAL_GRADIENT_L_TEMPLATE;
  auto buf = raster::uninit_bytes(t.size());
  if (!buf) return fail(buf.error());
  std::memcpy(buf->data(), t.data(), t.size());
  record_pipeline_operation_vector_blocks(t.size() / L);
  record_pipeline_operation_path(PATH_VECTOR);
  return image_utils::raw_bytes_to_image_with_empty(SIDE, SIDE, std::move(*buf), 1, false);
}

Result<DynamicImage> simd_mandelbrot_generate(std::uint32_t width, std::uint32_t height,
                                              const std::array<double, 4>& extent,
                                              std::uint32_t quality) {
  const auto [x0, y0, x1, y1] = extent;
  // A reversed extent is refused; one of zero span passes.
  if (x1 - x0 < 0 || y1 - y0 < 0) return fail(refusal("Mandelbrot"));
  auto dims = CheckedDims::create(width, height, 1);
  if (!dims) return fail(dims.error());
  auto buf = dims->alloc_buffer();
  if (!buf) return fail(buf.error());
  // Dividing by the count less one puts the first and last columns on x0 and x1: five columns from
  // -2 to 2 are 1 apart.
  const double dx = (x1 - x0) / (static_cast<double>(width) - 1.0);
  const double dy = (y1 - y0) / (static_cast<double>(height) - 1.0);
  const double q1 = static_cast<double>(quality) + 1.0;
  // Grows with the square of the step count, so higher quality trusts the closed-form tests less
  // near their edges. Quality 100 gives 10201 / 2^45, about 2.9e-10.
  const double margin = q1 * q1 * std::ldexp(1.0, -45);
  const std::uint32_t blocks = width / 8;
  // Capped because the value is signed here; a larger quality would otherwise turn negative.
  const auto q = static_cast<std::int32_t>(std::min<std::uint32_t>(quality, INT32_MAX));
  std::uint64_t steps = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const double ci = y * dy + y0;
    std::uint8_t* row = buf->data() + std::size_t{y} * width;
    steps += mandelbrot_blocks(row, blocks, dx, x0, ci, quality, margin);
    // A width of 20 has two blocks for columns 0 to 15, and this loop does 16 to 19.
    for (std::uint32_t x = blocks * 8; x < width; ++x)
      row[x] = ops::generators::mandelbrot_pixel(x * dx + x0, ci, q, margin);
  }
  // Counts iteration steps over eight lanes, not pixel blocks, so it depends on the picture's
  // content.
  record_pipeline_operation_vector_blocks(steps);
  record_pipeline_operation_scalar_tail(std::uint64_t{height} * (width % 8));
  record_pipeline_operation_path(PATH_VECTOR);
  return image_utils::raw_bytes_to_image_with_empty(width, height, std::move(*buf), 1, false);
}

}  // namespace quarne::compute::pool_simd
