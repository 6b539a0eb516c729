/*
 * Rotates an image by walking the output pixels and mapping each centre back into the source
 * through an inverse affine matrix. The entry first tries quarter and half turns that need no
 * resampling, then brings wide storage to 8 bits and calls the generic path. That path computes
 * the matrix and output size, allocates the output and picks a sampler by storage, mode and
 * filter. Output positions that fall outside the source take the fill, which some samplers write
 * themselves and others expect to find already in the buffer.
 */
#include "quarne/compute/pool_cpu/geometry/rotate.h"

#include <cmath>
#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/telemetry.h"
#include "quarne/compute/pool_cpu/geometry/sampling.h"
#include "quarne/compute/pool_cpu/ops/transform.h"
#include "quarne/image/size_rules.h"
#include "quarne/parallel.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/resample/passes.h"
#include "quarne/resample/resize.h"

namespace quarne::compute::pool_cpu::geometry {

using ops::DynamicImage;
using ops::DynamicVariant;
using ops::EntryResult;
using ops::ModeArg;
using ops::mode_is;

namespace {


// Sampling positions: xin = fma(a0, px, a1·py) + a2, the row products once.
struct Mapper {
  // Borrowed pointer to the six coefficients: a[0] to a[2] give the source x, a[3] to a[5] the
  // source y. The array must outlive the mapper.
  const double* a;
  QUARNE_INLINE void at(double px, double s_py, double c_py, double& xin, double& yin) const {
    xin = std::fma(a[0], px, s_py) + a[2];
    yin = std::fma(a[3], px, c_py) + a[5];
  }
};

// f(x, y, xin, yin) for each pixel of the w × h output whose source position
// lies inside [0, W) × [0, H); the others are left as they are.
template <class F>
QUARNE_INLINE void for_each_inside(const double* a, std::uint32_t W, std::uint32_t H,
                                   std::uint32_t w, std::uint32_t h, F&& f) {
  const Mapper map{a};
  for (std::uint32_t y = 0; y < h; ++y) {
    // Positions are taken at pixel centres, hence the half added to both indices.
    const double py = y + 0.5;
    const double s_py = a[1] * py, c_py = a[4] * py;
    for (std::uint32_t x = 0; x < w; ++x) {
      double xin, yin;
      map.at(x + 0.5, s_py, c_py, xin, yin);
      // A NaN position fails these comparisons and is skipped too. Callers truncate the positions
      // to indices without a further check, so this test is what keeps their reads in range.
      if (xin >= 0 && yin >= 0 && xin < W && yin < H) f(x, y, xin, yin);
    }
  }
}

// Nearest sampling of whole pixels in 16.16 fixed point.
void nearest_fixed(const std::uint8_t* src, std::uint32_t W, std::uint32_t H, unsigned c,
                   const double* a, std::uint32_t w, std::uint32_t h, const std::uint8_t* fill,
                   std::uint8_t* out) {
  // One source pixel is 65536 units, so a coefficient of 0.5 becomes 32768 and stepping along a
  // row needs integer additions only.
  const std::int64_t A0 = fixed_16_16(a[0]), A1 = fixed_16_16(a[1]), A3 = fixed_16_16(a[3]),
                     A4 = fixed_16_16(a[4]);
  // Source position of the centre of output pixel (0, 0), that is the matrix applied to (0.5,
  // 0.5). With the identity matrix it is 0.5, or 32768, which shifts down to column 0.
  const std::int64_t A2 = fixed_16_16((a[2] + a[0] * 0.5) + a[1] * 0.5);
  const std::int64_t A5 = fixed_16_16((a[5] + a[3] * 0.5) + a[4] * 0.5);
  // |A0|, |A1|, |A3|, |A4| are at most 65536, so rows and columns move a
  // position by less than 2^49: a start this far away stays outside (and the
  // stepping cannot overflow).
  constexpr std::int64_t FAR = std::int64_t{1} << 60;
  if (A2 >= FAR || A2 <= -FAR || A5 >= FAR || A5 <= -FAR) {
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) std::memcpy(out + i * c, fill, c);
    return;
  }
  auto rows = [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      // The row start is computed from y rather than carried over from the previous row, so a band
      // can begin anywhere and still give the same pixels.
      std::int64_t X = A2 + static_cast<std::int64_t>(y) * A1;
      std::int64_t Y = A5 + static_cast<std::int64_t>(y) * A4;
      std::uint8_t* d = out + y * w * c;
      for (std::uint32_t x = 0; x < w; ++x, d += c, X += A0, Y += A3) {
        // The sign is tested on the full value before shifting. An X of 98304 is position 1.5 and
        // selects column 1.
        const bool inside = X >= 0 && Y >= 0 && (X >> 16) < std::int64_t{W} && (Y >> 16) < std::int64_t{H};
        std::memcpy(d, inside ? src + (static_cast<std::size_t>(Y >> 16) * W + static_cast<std::size_t>(X >> 16)) * c
                              : fill, c);
      }
    }
  };
  output_rows(w, h, rows);
}

// The bicubic pixel of the 4 × 4 block of three- or four-byte pixels from
// p, all channels at once: the scalar steps lane by lane, packed low byte
// first. Every load of four bytes must stay inside the source.
[[gnu::target("avx2,fma")]] inline std::uint32_t cubic_block_lanes(const std::uint8_t* p,
                                                                   std::size_t stride,
                                                                   unsigned c, double dx,
                                                                   double dy) {
  // Four horizontal cubics reduce the block to one value per row and channel, then a vertical
  // cubic joins them. The values stay in double until store_lanes, so nothing is narrowed between
  // the two passes.
  const __m256d tx = _mm256_set1_pd(dx);
  __m256d r[4];
  for (int m = 0; m < 4; ++m, p += stride)
    r[m] = cubic_lanes(byte_lanes(p), byte_lanes(p + c), byte_lanes(p + 2 * c),
                       byte_lanes(p + 3 * c), tx);
  return store_lanes(cubic_lanes(r[0], r[1], r[2], r[3], _mm256_set1_pd(dy)));
}

// Bilinear or bicubic over c-channel pixels of T (8-bit bytes, or 16-bit
// grey interpolated as numbers), output rows [y0, y1). LANES: interior
// bicubic pixels of three or four bytes take cubic_block_lanes (callers
// built for AVX2 and FMA).
template <class T, bool LANES = false>
QUARNE_INLINE void interpolate_rows(const T* src, std::uint32_t W, std::uint32_t H, unsigned c,
                                    const double* a, std::uint32_t w, std::size_t y0,
                                    std::size_t y1, ResampleFilter filter, bool premultiplied,
                                    const T* fill, T* out) {
  const Mapper map{a};
  // Reads one channel with the indices passed through clamp_index, for bicubic taps that hang over
  // an edge. With x0 between -1 and W - 1, the taps run from -2 to W + 1.
  auto q = [&](std::int64_t x, std::int64_t y, unsigned k) {
    return static_cast<double>(
        src[(static_cast<std::size_t>(clamp_index(y, H)) * W + static_cast<std::size_t>(clamp_index(x, W))) * c + k]);
  };
  const std::size_t stride = std::size_t{W} * c;
  for (std::size_t y = y0; y < y1; ++y) {
    const double py = static_cast<double>(y) + 0.5;
    const double s_py = a[1] * py, c_py = a[4] * py;
    T* d = out + y * w * c;
    for (std::uint32_t x = 0; x < w; ++x, d += c) {
      double xin, yin;
      map.at(x + 0.5, s_py, c_py, xin, yin);
      // Moves the origin to the centre of the first pixel: a position of 0.5 becomes 0 and hits
      // pixel 0 with no fraction.
      double xx = xin + (-0.5), yy = yin + (-0.5);
      // This is the test that xin lies in [0, W) and yin in [0, H), shifted by the half pixel. It
      // is written as a negation so that a NaN position also takes the fill.
      if (!(xx >= -0.5 && yy >= -0.5 && xx < W - 0.5 && yy < H - 0.5)) {
        std::memcpy(d, fill, c * sizeof(T));
        continue;
      }
      if (filter == ResampleFilter::Bicubic) {
        // Here y0 is the tap row and hides the band's first row of the same name, which the loop
        // no longer needs.
        const std::int64_t x0 = floor_i64(xx), y0 = floor_i64(yy);
        const double dx = xx - static_cast<double>(x0), dy = yy - static_cast<double>(y0);
        // The taps cover x0 - 1 to x0 + 2, and likewise in y. In a source 4 pixels wide only x0 =
        // 1 passes; other positions take the clamped reads below.
        if (x0 >= 1 && y0 >= 1 && x0 + 2 < std::int64_t{W} && y0 + 2 < std::int64_t{H}) {
          // Every tap inside: read the 4 × 4 block directly.
          const T* p = src + static_cast<std::size_t>(y0 - 1) * stride + static_cast<std::size_t>(x0 - 1) * c;
          // Set when the vector path has written the pixel, so that the scalar loop is skipped.
          bool done = false;
          // With three channels the load of the last tap takes one byte beyond its pixel.
          // Elsewhere that byte belongs to the next pixel or the next row, which is why only the
          // last pixel of the last row is excluded.
          if constexpr (LANES) {
            // A three-byte last pixel of the source would be read past its end.
            if (c >= 3 && !(c == 3 && x0 + 3 == std::int64_t{W} && y0 + 3 == std::int64_t{H})) {
              put_pixel(d, cubic_block_lanes(p, stride, c, dx, dy), c);
              done = true;
            }
          }
          for (unsigned k = 0; !done && k < c; ++k) {
            double r[4];
            for (int m = 0; m < 4; ++m) {
              const T* t = p + m * stride + k;
              r[m] = cubic_fused(t[0], t[c], t[2 * c], t[3 * c], dx);
            }
            // A cubic can overshoot the values it interpolates near sharp edges, so the result
            // goes through store_clamped, once, after both passes.
            d[k] = store_clamped<T>(cubic_fused(r[0], r[1], r[2], r[3], dy));
          }
        } else {
          for (unsigned k = 0; k < c; ++k) {
            double r[4];
            for (int m = 0; m < 4; ++m) {
              const std::int64_t yr = y0 - 1 + m;
              r[m] = cubic_fused(q(x0 - 1, yr, k), q(x0, yr, k), q(x0 + 1, yr, k), q(x0 + 2, yr, k), dx);
            }
            d[k] = store_clamped<T>(cubic_fused(r[0], r[1], r[2], r[3], dy));
          }
        }
      } else {
        // Positions in the outer half pixel are pulled onto the edge pixel's centre: -0.3 becomes
        // 0, so dx is 0 and the edge value is used unblended.
        xx = std::clamp(xx, 0.0, W - 1.0);
        yy = std::clamp(yy, 0.0, H - 1.0);
        const std::int64_t x0 = floor_i64(xx), y0 = floor_i64(yy);
        const double dx = xx - static_cast<double>(x0), dy = yy - static_cast<double>(y0);
        // The clamps above keep all four taps inside.
        const std::size_t x1 = static_cast<std::size_t>(std::min<std::int64_t>(x0 + 1, W - 1));
        // On the last row both taps read that same row, which also makes a source one pixel high
        // work.
        const std::size_t y1 = static_cast<std::size_t>(std::min<std::int64_t>(y0 + 1, H - 1));
        const T* top = src + static_cast<std::size_t>(y0) * stride;
        const T* bottom = src + y1 * stride;
        const std::size_t l = static_cast<std::size_t>(x0) * c, r = x1 * c;
        for (unsigned k = 0; k < c; ++k) {
          const double t = lerp_fused(top[l + k], top[r + k], dx);
          const double b = lerp_fused(bottom[l + k], bottom[r + k], dx);
          d[k] = store_clamped<T>(lerp_fused(t, b, dy));
        }
      }
      if constexpr (sizeof(T) == 1) {
        // Un-premultiply sampled pixels only: fill pixels stay as given.
        if (premultiplied && d[c - 1] != 0) {
          // The table has 256 entries for each alpha value, so alpha 128 starts at entry 32768.
          // Alpha zero is skipped, since no colour can be recovered from it, and the loop stops
          // before the alpha channel itself.
          const std::uint8_t* undo = resample::unpremul_table() + d[c - 1] * 256;
          for (unsigned k = 0; k + 1 < c; ++k) d[k] = undo[d[k]];
        }
      }
    }
  }
}

// Compiled once with FMA instructions and once without, the version being chosen for the running
// CPU. The row template has to be inlined here for its code to be built for each target.
__attribute__((target_clones("fma", "default"))) void interpolate_u8_rows(
    const std::uint8_t* src, std::uint32_t W, std::uint32_t H, unsigned c, const double* a,
    std::uint32_t w, std::size_t y0, std::size_t y1, ResampleFilter filter, bool premultiplied,
    const std::uint8_t* fill, std::uint8_t* out) {
  interpolate_rows(src, W, H, c, a, w, y0, y1, filter, premultiplied, fill, out);
}

__attribute__((target_clones("fma", "default"))) void interpolate_u16_rows(
    const std::uint16_t* src, std::uint32_t W, std::uint32_t H, const double* a, std::uint32_t w,
    std::size_t y0, std::size_t y1, ResampleFilter filter, const std::uint16_t* fill,
    std::uint16_t* out) {
  // One channel without alpha, hence c = 1 and no premultiplication.
  interpolate_rows(src, W, H, 1, a, w, y0, y1, filter, false, fill, out);
}

// Uses AVX2 and FMA unconditionally, so it may be called only after lanes_cpu() has confirmed
// them; elsewhere it would stop on an illegal instruction. Flattening pulls the helpers into this
// function so that they are compiled for the same target.
[[gnu::target("avx2,fma"), gnu::flatten]] void interpolate_u8_lanes_rows(
    const std::uint8_t* src, std::uint32_t W, std::uint32_t H, unsigned c, const double* a,
    std::uint32_t w, std::size_t y0, std::size_t y1, ResampleFilter filter, bool premultiplied,
    const std::uint8_t* fill, std::uint8_t* out) {
  interpolate_rows<std::uint8_t, true>(src, W, H, c, a, w, y0, y1, filter, premultiplied, fill,
                                       out);
}

void interpolate_u8(const std::uint8_t* src, std::uint32_t W, std::uint32_t H, unsigned c,
                    const double* a, std::uint32_t w, std::uint32_t h, ResampleFilter filter,
                    bool premultiplied, const std::uint8_t* fill, std::uint8_t* out) {
  // Decided once for the whole image, so that the bands share one code path. One- and two-channel
  // pixels and bilinear sampling stay on the scalar rows.
  const bool lanes = lanes_cpu() && filter == ResampleFilter::Bicubic && c >= 3;
  output_rows(w, h, [&](std::size_t y0, std::size_t y1) {
    if (lanes) interpolate_u8_lanes_rows(src, W, H, c, a, w, y0, y1, filter, premultiplied, fill, out);
    else interpolate_u8_rows(src, W, H, c, a, w, y0, y1, filter, premultiplied, fill, out);
  });
}

void interpolate_u16(const std::uint16_t* src, std::uint32_t W, std::uint32_t H, const double* a,
                     std::uint32_t w, std::uint32_t h, ResampleFilter filter,
                     const std::uint16_t* fill, std::uint16_t* out) {
  output_rows(w, h, [&](std::size_t y0, std::size_t y1) {
    interpolate_u16_rows(src, W, H, a, w, y0, y1, filter, fill, out);
  });
}

// 16-bit grey nearest: truncated positions inside [0, W) × [0, H).
__attribute__((target_clones("fma", "default"))) void nearest_u16(
    const std::uint16_t* src, std::uint32_t W, std::uint32_t H, const double* a, std::uint32_t w,
    std::uint32_t h, std::uint16_t* out) {
  // Truncation picks the pixel that contains the position, so 2.9 reads column 2. Pixels outside
  // are not written: the caller must have put the fill in the output beforehand.
  for_each_inside(a, W, H, w, h, [&](std::uint32_t x, std::uint32_t y, double xin, double yin) {
    out[std::size_t{y} * w + x] = src[static_cast<std::size_t>(yin) * W + static_cast<std::size_t>(xin)];
  });
}

// "I" and "F": the transform's 32-bit samplers at positions inside [0, W) × [0, H).
template <class S>
QUARNE_INLINE void scalar32_rows(std::span<const S> p, std::uint32_t W, std::uint32_t H,
                                 const double* a, std::uint32_t w, std::uint32_t h,
                                 ResampleFilter filter, std::uint8_t* out) {
  for_each_inside(a, W, H, w, h, [&](std::uint32_t x, std::uint32_t y, double xin, double yin) {
    S v;
    if constexpr (std::is_same_v<S, float>) v = ops::effects::sample_transform_f32(p, W, H, filter, xin, yin);
    else v = ops::effects::sample_transform_i32(p, W, H, filter, xin, yin);
    // The output is a byte buffer, so the 32-bit sample is stored by memcpy rather than through a
    // cast pointer.
    std::memcpy(out + (std::size_t{y} * w + x) * 4, &v, 4);
  });
}

__attribute__((target_clones("fma", "default"))) void scalar32_f(
    std::span<const float> p, std::uint32_t W, std::uint32_t H, const double* a, std::uint32_t w,
    std::uint32_t h, ResampleFilter filter, std::uint8_t* out) {
  scalar32_rows(p, W, H, a, w, h, filter, out);
}
__attribute__((target_clones("fma", "default"))) void scalar32_i(
    std::span<const std::int32_t> p, std::uint32_t W, std::uint32_t H, const double* a,
    std::uint32_t w, std::uint32_t h, ResampleFilter filter, std::uint8_t* out) {
  scalar32_rows(p, W, H, a, w, h, filter, out);
}

// Copies bytes into a properly aligned vector of 32-bit samples. If there are too few bytes the
// remaining samples stay zero: 10 bytes for a count of 4 give two copied samples and two zeros.
template <class S>
std::vector<S> words_of(std::span<const std::uint8_t> bytes, std::size_t count) {
  std::vector<S> v(count);
  if (count) std::memcpy(v.data(), bytes.data(), std::min(count, bytes.size() / 4) * 4);
  return v;
}

// The extent ceil(hi) - floor(lo) of an expanded side, before any clamping.
double span_extent(double lo, double hi) { return std::ceil(hi) - std::floor(lo); }

// The matrix and size; with `checked` an unrepresentable expanded side gives none.
std::optional<RotationGeometry> rotation_geometry_impl(std::uint32_t W, std::uint32_t H,
                                                       double angle, bool expand,
                                                       const std::optional<FloatPair>& center,
                                                       const std::optional<FloatPair>& translate,
                                                       bool checked) {
  RotationGeometry g;
  // Degrees to radians, negated because the matrix leads from the output back to the source.
  const double theta = -0.017453292519943295 * angle;
  // Rounding removes the residue of inexact angles: at 90 degrees the cosine comes out near 6e-17
  // and becomes exactly 0, which keeps the expanded size from growing by a stray pixel.
  const double c = size_rules::round_to_15_decimals(std::cos(theta));
  const double s = size_rules::round_to_15_decimals(std::sin(theta));
  const double n = size_rules::round_to_15_decimals(-std::sin(theta));
  double* a = g.a;
  a[0] = c, a[1] = s, a[3] = n, a[4] = c;
  const double cx = center ? center->x : W * 0.5, cy = center ? center->y : H * 0.5;
  const double tx = translate ? translate->x : 0.0, ty = translate ? translate->y : 0.0;
  // The offsets make output point (cx + tx, cy + ty) read source point (cx, cy). For a 100 × 50
  // source turned by 90 degrees about its middle, c = 0, s = -1 and n = 1, giving a[2] = 75 and
  // a[5] = -25.
  const double X0 = (-cx) - tx, Y0 = (-cy) - ty;
  a[2] = (c * X0 + s * Y0) + cx;
  a[5] = (n * X0 + c * Y0) + cy;
  g.width = W, g.height = H;
  if (expand) {
    // The corners go through the inverse matrix, not the forward one. Both directions give a box
    // with sides |c|·W + |s|·H and |s|·W + |c|·H, so the size comes out alike. The 100 × 50
    // example spans x 25 to 75 and y -25 to 75, hence 50 × 100.
    const double corners[4][2] = {{0, 0}, {double(W), 0}, {double(W), double(H)}, {0, double(H)}};
    double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    for (const auto& p : corners) {
      const double x = (a[0] * p[0] + a[1] * p[1]) + a[2];
      const double y = (a[3] * p[0] + a[4] * p[1]) + a[5];
      min_x = std::fmin(min_x, x), max_x = std::fmax(max_x, x);
      min_y = std::fmin(min_y, y), max_y = std::fmax(max_y, y);
    }
    const double ew = span_extent(min_x, max_x), eh = span_extent(min_y, max_y);
    if (checked)
      for (double e : {ew, eh})
        if (!(e >= 0.0 && e <= 4294967295.0)) return std::nullopt;
    g.width = common::saturating_cast<std::uint32_t>(ew);
    g.height = common::saturating_cast<std::uint32_t>(eh);
    // Half the change in size, turned by the matrix, recentres the result in the new frame. In the
    // example txp = 25 and typ = -25, so a[2] becomes 100 and a[5] becomes 0, and output centre
    // (25, 50) reads source centre (50, 25).
    const double txp = (static_cast<double>(g.width) - W) * -0.5;
    const double typ = (static_cast<double>(g.height) - H) * -0.5;
    a[2] = a[2] + (c * txp + s * typ);
    a[5] = a[5] + (c * typ + n * txp);
  }
  return g;
}

}  // namespace

RotationGeometry rotation_geometry(std::uint32_t W, std::uint32_t H, double angle, bool expand,
                                   const std::optional<FloatPair>& center,
                                   const std::optional<FloatPair>& translate) {
  // The dereference relies on the unchecked variant never returning an empty optional.
  return *rotation_geometry_impl(W, H, angle, expand, center, translate, false);
}

std::optional<RotationGeometry> rotation_geometry_checked(
    std::uint32_t W, std::uint32_t H, double angle, bool expand,
    const std::optional<FloatPair>& center, const std::optional<FloatPair>& translate) {
  return rotation_geometry_impl(W, H, angle, expand, center, translate, true);
}

EntryResult rotate_90_non_expand(const DynamicImage& image, int direction) {
  const auto [W, H] = image.dimensions();
  // Created only for its size check; the turn allocates its own output.
  auto dims = CheckedDims::create(W, H, static_cast<std::uint8_t>(image.channels()));
  if (!dims) return fail(std::move(dims.error()));
  // The image's turns count clockwise, so a counter-clockwise quarter turn is rotate270.
  return direction == 0 ? image.rotate270() : image.rotate90();
}

EntryResult rotate_arbitrary_generic(const DynamicImage& image, bool expand,
                                     std::optional<PackedColor> fill, ResampleFilter filter,
                                     bool nearest, double angle,
                                     const std::optional<FloatPair>& center,
                                     const std::optional<FloatPair>& translate,
                                     const ModeArg& mode) {
  const auto [W, H] = image.dimensions();
  const RotationGeometry g = rotation_geometry(W, H, angle, expand, center, translate);
  const std::uint32_t w = g.width, h = g.height;
  // Without a fill, uncovered pixels become zero in all channels, alpha included.
  const std::uint32_t fv = fill.value_or(0);
  if (image.variant() == DynamicVariant::ImageLuma16) {
    auto dims = CheckedDims::create(w, h, 1);
    if (!dims) return fail(std::move(dims.error()));
    auto out = raster::zeroed_samples<std::uint16_t>(std::size_t{w} * h);
    if (!out) return fail(std::move(out.error()));
    record_pipeline_allocation(dims->pixel_count * 2);
    const std::uint16_t f16 = static_cast<std::uint16_t>(fv & 0xFFFF);
    // Needed by nearest_u16, which skips outside pixels. The interpolating path writes the fill
    // itself from f16.
    std::fill(out->begin(), out->end(), f16);
    const auto* src = image.get_if<raster::Luma16Buffer>()->samples().data();
    if (nearest) nearest_u16(src, W, H, g.a, w, h, out->data());
    else interpolate_u16(src, W, H, g.a, w, h, filter, &f16, out->data());
    auto b = raster::Luma16Buffer::from_raw(w, h, std::move(*out));
    if (!b) return fail(ZudError::internal("rotate I;16 output shape"));
    return DynamicImage(std::move(*b));
  }
  // The caller must already have converted storage without byte channels, as rotate() does.
  const unsigned c = ops::byte_channels(image.variant());
  auto dims = CheckedDims::create(w, h, static_cast<std::uint8_t>(c));
  if (!dims) return fail(std::move(dims.error()));
  auto out = dims->alloc_buffer();
  if (!out) return fail(std::move(out.error()));
  std::uint8_t fillpx[4];
  // The packed colour is unpacked low byte first: 0x80402010 gives 16, 32, 64, 128.
  for (unsigned k = 0; k < 4; ++k) fillpx[k] = static_cast<std::uint8_t>(fv >> (8 * k));
  const auto src = image.as_bytes();
  if (nearest) {
    // A two-channel pixel takes its second byte from the top byte of the packed fill.
    if (c == 2) fillpx[1] = fillpx[3];
    nearest_fixed(src.data(), W, H, c, g.a, w, h, fillpx, out->data());
  } else if (c == 4 && (mode_is(mode, Mode::I) || mode_is(mode, Mode::F))) {
    // The 32-bit samplers leave outside pixels untouched, so the fill goes in first, with its bits
    // stored unchanged. An empty source then yields just the fill.
    for (std::size_t i = 0; i < out->size(); i += 4) std::memcpy(out->data() + i, &fv, 4);
    if (W != 0 && H != 0) {
      const std::size_t count = std::size_t{W} * H;
      if (mode_is(mode, Mode::F)) scalar32_f(words_of<float>(src, count), W, H, g.a, w, h, filter, out->data());
      else scalar32_i(words_of<std::int32_t>(src, count), W, H, g.a, w, h, filter, out->data());
    }
  } else {
    // Interpolating straight alpha would let the colour of transparent pixels bleed into their
    // neighbours, so colour is multiplied by alpha first and divided back after sampling. The
    // listed modes are sampled as stored.
    const bool premultiplied = !mode_in(mode, {Mode::F, Mode::I, Mode::RGBa, Mode::RGBX, Mode::CMYK, Mode::PA, Mode::La}) &&
                               (c == 2 || c == 4);
    if (premultiplied) {
      auto pre = resample::premultiply_alpha(image);
      if (!pre) return pre;
      interpolate_u8(pre->as_bytes().data(), W, H, c, g.a, w, h, filter, true, fillpx, out->data());
    } else {
      interpolate_u8(src.data(), W, H, c, g.a, w, h, filter, false, fillpx, out->data());
    }
  }
  return ops::wrap_bytes(w, h, std::move(*out), c, false);
}

EntryResult rotate(const DynamicImage& source, const PipelineOp& op, const ModeArg& mode) {
  auto rec = ops::expect_op<op::Rotate>(op);
  if (!rec) return fail(std::move(rec.error()));
  const op::Rotate& r = **rec;
  // These two modes are forced to nearest, so the output holds only values found in the source or
  // the fill, never blends.
  const bool nearest = r.nearest || mode_is(mode, Mode::P) || mode_is(mode, Mode::One);
  const ResampleFilter filter = nearest ? ResampleFilter::Nearest : r.filter;
  std::optional<PackedColor> fill = r.fill;
  if (fill && mode_in(mode, {Mode::LA, Mode::La, Mode::PA})) {
    const std::uint32_t b0 = *fill & 0xFF, b3 = *fill >> 24;
    // Puts the top byte where a two-byte pixel has its second channel, keeping it on top as well:
    // 0x80332211 becomes 0x80008011.
    fill = b0 | (b3 << 8) | (b3 << 24);
  }
  // fmod keeps the sign, so negative angles are lifted afterwards: -90 becomes 270 and 450 becomes
  // 90. The exact comparisons below depend on this reduction.
  double angle = std::fmod(r.angle, 360.0);
  if (angle < 0) angle += 360.0;
  // A given centre or translation moves the picture inside its frame, which the exact turns cannot
  // do. A quarter turn of a non-square image without expand must also keep W × H, so it goes
  // through the matrix.
  if (!r.center && !r.translate) {
    const auto [W, H] = source.dimensions();
    if (std::fabs(angle) <= 2.220446049250313e-16) return source.clone();
    if (angle == 180.0) return source.rotate180();
    if (angle == 90.0 && (r.expand || W == H))
      return r.expand ? source.rotate270() : rotate_90_non_expand(source, 0);
    if (angle == 270.0 && (r.expand || W == H))
      return r.expand ? source.rotate90() : rotate_90_non_expand(source, 1);
  }
  // Wide colour and float storage is rotated in its 8-bit form.
  Result<DynamicImage> eight = fail(ZudError::internal(""));
  // 16-bit grey is excluded because the generic path samples it at full depth.
  const bool wide = source.variant() != DynamicVariant::ImageLuma16 &&
                    ops::byte_channels(source.variant()) == 0;
  if (wide) {
    eight = resample::to_8bit_form(source);
    if (!eight) return eight;
  }
  const DynamicImage& image = wide ? *eight : source;
  // Converted pixels are passed with an empty mode, since their bytes no longer have the layout
  // the mode describes; four channels could otherwise be read as one 32-bit number.
  auto out = rotate_arbitrary_generic(image, r.expand, fill, filter, nearest, angle, r.center,
                                      r.translate, wide ? ModeArg{} : mode);
  if (!out) return out;
  // Takes the variant of the original source, not of the 8-bit form that was rotated.
  return quarne::image::preserve_mode(source.variant(), std::move(*out));
}

}  // namespace quarne::compute::pool_cpu::geometry

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(rotate,
    core_row(OpKind::Rotate, "rotate.wgsl", geometry::rotate))
