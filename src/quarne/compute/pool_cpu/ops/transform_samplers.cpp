// Perspective, quad and mesh mappings, and the 32-bit "I" and "F" samplers
// and paths of the transform.
#include <cmath>
#include <cstring>
#include <vector>

#include "common/alloc.h"
#include "quarne/compute/pool_cpu/ops/transform.h"
#include "quarne/compute/pool_cpu/ops/transform_internal.h"
#include "quarne/compute/pool_cpu/ops/transform_map.h"

namespace quarne::compute::pool_cpu::ops::effects {

namespace g = geometry;
using kernels::Plane;

namespace {

using transform_map::QuadCoeffs;
using transform_map::output_quad;
using transform_map::projective_position;

template <class T>
QUARNE_INLINE bool nearest_copy(const Plane<T>& s, double u, double v, T* d) {
  const std::int64_t i = kernels::nearest_index(u), j = kernels::nearest_index(v);
  // An empty source always fails this test, because no index is below a width or height of zero,
  // so no pixel is read from it.
  if (i < 0 || j < 0 || i >= std::int64_t{s.w} || j >= std::int64_t{s.h}) return false;
  std::memcpy(d, s.pixel(static_cast<std::size_t>(i), static_cast<std::size_t>(j)), s.n * sizeof(T));
  return true;
}

// LANES: bilinear 8-bit interior pixels take write_bilinear_lanes (callers
// built for AVX2 and FMA).
template <class T, bool LANES = false>
QUARNE_INLINE void projective_rows(const Plane<T>& s, std::uint32_t W, std::uint32_t H,
                                   std::size_t y0, std::size_t y1, std::span<const double> c,
                                   ResampleFilter filter, const T* fill, bool quad,
                                   bool premultiplied, T* out) {
  // The quad is scaled by the full W and H, not by the range y0..y1, so each range of rows
  // computes the same coefficients and the bands meet without a seam.
  const QuadCoeffs q = output_quad(c, quad, W, H);
  const unsigned n = s.n;
  for (std::size_t y = y0; y < y1; ++y) {
    const double yy = static_cast<double>(y) + 0.5;
    // Rows are addressed from the start of the whole output, so a call writes only rows y0..y1 − 1
    // and shares no output pixel with a call for another range.
    T* d = out + std::size_t{y} * W * n;
    for (std::uint32_t x = 0; x < W; ++x, d += n) {
      double u, v;
      bool done = false;
      if (projective_position(c, q, quad, false, x + 0.5, yy, u, v)) {
        if (filter == ResampleFilter::Nearest) {
          done = nearest_copy(s, u, v, d);
        } else if (s.w != 0 && s.h != 0 && !(u >= s.w) && !(v >= s.h) && !(u < 0) && !(v < 0)) {
          done = true;
          if constexpr (LANES) {
            // False here means nothing was written, typically at the border: u = 0.3 gives i0 =
            // −1, a tap outside the source. The pixel then falls through to the general sampler,
            // which clamps its taps. On success, continue still advances d through the loop
            // header.
            if (kernels::write_bilinear_lanes(s, u, v, premultiplied, d)) continue;
          }
          kernels::write_interpolated(s, filter, u, v, premultiplied, d);
        }
      }
      // Reached for positions outside the source and for unusable perspective positions. Each
      // output pixel therefore gets either a sample or the fill, so the buffer needs no filling
      // beforehand. The fill is copied as given and is not un-premultiplied.
      if (!done) std::memcpy(d, fill, n * sizeof(T));
    }
  }
}

// Walks every item: write(u, v, d) sets the pixel and returns false when the
// position is outside; outside pixels are zeroed when clear_outside is set.
template <class T, class Write>
QUARNE_INLINE void mesh_rows(std::span<const double> data, std::uint32_t W, std::uint32_t H,
                             unsigned n, bool clear_outside, T* out, Write write) {
  // Items are drawn in order, so where boxes overlap a later item writes over an earlier one. Each
  // takes 12 values, four for the box and eight for the source corners. An incomplete tail is
  // ignored: 30 values give two items and leave six unread.
  for (std::size_t at = 0; at + 12 <= data.size(); at += 12) {
    const auto item = data.subspan(at, 12);
    const auto b = transform_map::mesh_box(item, W, H);
    if (!b) continue;
    const QuadCoeffs q = transform_map::mesh_quad(item, *b);
    for (std::uint32_t y = b->ys0; y < b->ys1; ++y) {
      const double yy = transform_map::box_offset(y, b->by0);
      // Writing starts at the clipped column xs0, but positions are measured from the unclipped
      // edge bx0. For a box starting at −10, output column 0 has offset 10.5, so clipping cuts the
      // picture instead of shifting or rescaling it.
      T* d = out + (std::size_t{y} * W + b->xs0) * n;
      for (std::uint32_t x = b->xs0; x < b->xs1; ++x, d += n) {
        double u, v;
        transform_map::quad_fused(q, transform_map::box_offset(x, b->bx0), yy, u, v);
        // Clearing writes zeros, not the fill colour. Without clear_outside the pixel keeps what
        // it held, either the fill or the result of an earlier item.
        if (!write(u, v, d) && clear_outside) std::memset(d, 0, n * sizeof(T));
      }
    }
  }
}

// The finite tests are needed beside the comparisons: these are written negated, and !(NaN >= w)
// is true, so a NaN position would otherwise count as inside.
template <class T>
QUARNE_INLINE bool inside_interp(const Plane<T>& s, double u, double v) {
  return std::isfinite(u) && std::isfinite(v) && !(v >= s.h) && !(v < 0) && !(u >= s.w) && !(u < 0);
}

template <class T>
QUARNE_INLINE void mesh_integer_rows(const Plane<T>& s, std::uint32_t W, std::uint32_t H,
                                     std::span<const double> data, ResampleFilter filter,
                                     bool clear_outside, bool premultiplied, T* out) {
  // The callback decides per pixel whether the position is usable. It must leave d untouched when
  // it returns false, since mesh_rows then either clears the pixel or keeps the old contents.
  mesh_rows<T>(data, W, H, s.n, clear_outside, out, [&](double u, double v, T* d) {
    if (filter == ResampleFilter::Nearest) {
      // Written as positive comparisons, so NaN fails them. Past this line u and v are at least 0
      // and below the source size, which makes the plain casts to size_t well defined and the
      // indices in range.
      if (!(u >= 0 && u < s.w && v >= 0 && v < s.h)) return false;
      std::memcpy(d, s.pixel(static_cast<std::size_t>(u), static_cast<std::size_t>(v)), s.n * sizeof(T));
      return true;
    }
    if (!inside_interp(s, u, v)) return false;
    kernels::write_interpolated(s, filter, u, v, premultiplied, d);
    return true;
  });
}

// Compiles the function twice, with and without FMA instructions, and picks one at run time by
// CPU. Row helpers benefit only when inlined into the clone, as a separate function is built for
// the base target. std::fma rounds once in either build, so the explicitly fused steps do not
// depend on the choice.
#define QUARNE_FMA_CLONES __attribute__((target_clones("fma", "default")))

// The cloned kernels are overloaded by sample type, so one generic call picks each.
QUARNE_FMA_CLONES void projective_rows_fma(const Plane<std::uint8_t>& s, std::uint32_t W,
                                           std::uint32_t H, std::size_t y0, std::size_t y1,
                                           std::span<const double> c, ResampleFilter f,
                                           const std::uint8_t* fill, bool quad, bool pre,
                                           std::uint8_t* out) {
  projective_rows(s, W, H, y0, y1, c, f, fill, quad, pre, out);
}
QUARNE_FMA_CLONES void projective_rows_fma(const Plane<std::uint16_t>& s, std::uint32_t W,
                                           std::uint32_t H, std::size_t y0, std::size_t y1,
                                           std::span<const double> c, ResampleFilter f,
                                           const std::uint16_t* fill, bool quad, bool pre,
                                           std::uint16_t* out) {
  projective_rows(s, W, H, y0, y1, c, f, fill, quad, pre, out);
}
// projective_rows for bilinear pixels of three or four bytes on CPUs with
// AVX2 and FMA: interior pixels take their channels in one vector.
[[gnu::target("avx2,fma"), gnu::flatten]] void projective_bilinear_u8_rows(
    const Plane<std::uint8_t>& s, std::uint32_t W, std::uint32_t H, std::size_t y0,
    std::size_t y1, std::span<const double> c, const std::uint8_t* fill, bool quad, bool pre,
    std::uint8_t* out) {
  // Turns on the LANES branch and fixes the filter to Bilinear, because write_bilinear_lanes has
  // no other. Flattening pulls the row loop into this function, so the loop is compiled for AVX2
  // and FMA and the vector sampler can be inlined into it. Call it only after
  // bilinear_lanes_usable has returned true.
  projective_rows<std::uint8_t, true>(s, W, H, y0, y1, c, ResampleFilter::Bilinear, fill, quad,
                                      pre, out);
}
// Chooses the row kernel once for the whole image and runs it over the row ranges that output_rows
// hands out. The ranges share only read-only inputs and write separate rows, so their order does
// not matter.
template <class T>
void projective_any(const Plane<T>& s, std::uint32_t W, std::uint32_t H, std::span<const double> c,
                    ResampleFilter f, const T* fill, bool quad, bool pre, T* out) {
  bool lanes = false;
  // The check has to sit behind if constexpr, since bilinear_lanes_usable accepts only 8-bit
  // planes and the 16-bit instantiation would not compile otherwise.
  if constexpr (sizeof(T) == 1) lanes = kernels::bilinear_lanes_usable(s, f);
  g::output_rows(W, H, [&](std::size_t y0, std::size_t y1) {
    if constexpr (sizeof(T) == 1) {
      if (lanes) {
        projective_bilinear_u8_rows(s, W, H, y0, y1, c, fill, quad, pre, out);
        return;
      }
    }
    projective_rows_fma(s, W, H, y0, y1, c, f, fill, quad, pre, out);
  });
}
// Draws the whole mesh in one call instead of by row ranges; the item order inside mesh_rows
// decides which of two overlapping boxes wins.
QUARNE_FMA_CLONES void mesh_fma(const Plane<std::uint8_t>& s, std::uint32_t W, std::uint32_t H,
                                std::span<const double> data, ResampleFilter f, bool clear,
                                bool pre, std::uint8_t* out) {
  mesh_integer_rows(s, W, H, data, f, clear, pre, out);
}
QUARNE_FMA_CLONES void mesh_fma(const Plane<std::uint16_t>& s, std::uint32_t W, std::uint32_t H,
                                std::span<const double> data, ResampleFilter f, bool clear,
                                bool pre, std::uint16_t* out) {
  mesh_integer_rows(s, W, H, data, f, clear, pre, out);
}

// count is in pixels, not samples, so out must hold count × n samples.
template <class T>
void fill_pixels(T* out, std::size_t count, const T* fill, unsigned n) {
  for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * n, fill, n * sizeof(T));
}

// ---- 32-bit samples ----------------------------------------------------------

// The sw × sh words of four-byte storage, or the path's InternalError.
template <class W>
Result<std::vector<W>> words(const DynamicImage& image, const char* storage_msg,
                             const char* shape_msg, bool exact) {
  // The RGBA variant serves only as a container here: its four bytes per pixel are the bits of one
  // 32-bit sample, not colour channels.
  if (image.variant() != DynamicVariant::ImageRgba8) return fail(ZudError::internal(storage_msg));
  const auto [sw, sh] = image.dimensions();
  const auto bytes = image.as_bytes();
  const std::uint64_t count = std::uint64_t{sw} * sh;
  // With exact set, the storage must hold exactly sw × sh whole words; otherwise it may hold more
  // and the rest is ignored. The product is taken in 64 bits, where two 32-bit sizes cannot
  // overflow.
  if (exact ? count != bytes.size() / 4 : count > bytes.size() / 4)
    return fail(ZudError::internal(shape_msg));
  auto v = common::try_zeroed<W>(static_cast<std::size_t>(count));
  if (!v) return fail(raster::allocation_error(count * 4));
  // Copying the bytes into a vector of W gives properly aligned, correctly typed samples; reading
  // the byte storage through a float or int32 pointer would break the alignment and aliasing
  // rules. An empty image skips the copy, as its data pointers may be null.
  if (count) std::memcpy(v->data(), bytes.data(), count * 4);
  return std::move(*v);
}

// Fills the output with the raw bits of fv, with no numeric conversion, so the same word serves
// both modes. For example, 0x3F800000 reads as 1.0 in an "F" image and as 1065353216 in an "I"
// image.
Result<raster::ByteSamples> filled_words(std::uint32_t W, std::uint32_t H, std::uint32_t fv) {
  auto out = transform_internal::output_samples<std::uint8_t>(W, H, 4);
  if (!out) return out;
  for (std::size_t i = 0; i < out->size(); i += 4) std::memcpy(out->data() + i, &fv, 4);
  return out;
}

// index counts words, not bytes. The copy avoids storing a float or integer through a byte
// pointer.
template <class S>
QUARNE_INLINE void put_word(std::uint8_t* out, std::size_t index, S value) {
  std::memcpy(out + index * 4, &value, 4);
}

// Picks the sampler from the sample type at compile time. The caller must already have checked
// that (u, v) is finite and inside the source.
template <class S>
QUARNE_INLINE S sample32(std::span<const S> p, std::uint32_t sw, std::uint32_t sh,
                         ResampleFilter f, double u, double v) {
  if constexpr (std::is_same_v<S, float>) return sample_transform_f32(p, sw, sh, f, u, v);
  else return sample_transform_i32(p, sw, sh, f, u, v);
}

template <class S>
QUARNE_INLINE void projective32_rows(std::span<const S> p, std::uint32_t sw, std::uint32_t sh,
                                     std::uint32_t W, std::uint32_t H, std::span<const double> c,
                                     ResampleFilter f, bool quad, std::uint8_t* out) {
  const QuadCoeffs q = output_quad(c, quad, W, H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      double u, v;
      // Passing true selects the fused quad form of the 32-bit paths. A zero perspective
      // denominator leaves u and v infinite or NaN, and the finite test below turns those down.
      projective_position(c, q, quad, true, x + 0.5, y + 0.5, u, v);
      // A rejected pixel is simply not written, so it keeps the fill that filled_words put there
      // before this loop ran.
      if (std::isfinite(u) && std::isfinite(v) && u >= 0 && v < sh && u < sw && v >= 0)
        put_word(out, std::size_t{y} * W + x, sample32(p, sw, sh, f, u, v));
    }
}

template <class S>
QUARNE_INLINE void mesh32_rows(std::span<const S> p, std::uint32_t sw, std::uint32_t sh,
                               std::uint32_t W, std::uint32_t H, std::span<const double> data,
                               ResampleFilter f, bool clear, std::uint8_t* out) {
  // Treats each 32-bit sample as a pixel of four bytes, which lets mesh_rows step and clear it
  // like any other pixel. Four zero bytes are 0 as an integer and 0.0 as a float.
  mesh_rows<std::uint8_t>(data, W, H, 4, clear, out, [&](double u, double v, std::uint8_t* d) {
    if (!(std::isfinite(u) && std::isfinite(v) && !(v >= sh) && !(v < 0) && !(u >= sw) && !(u < 0)))
      return false;
    const S value = sample32(p, sw, sh, f, u, v);
    std::memcpy(d, &value, 4);
    return true;
  });
}

QUARNE_FMA_CLONES void projective32(std::span<const std::int32_t> p, std::uint32_t sw,
                                    std::uint32_t sh, std::uint32_t W, std::uint32_t H,
                                    std::span<const double> c, ResampleFilter f, bool quad,
                                    std::uint8_t* out) {
  projective32_rows(p, sw, sh, W, H, c, f, quad, out);
}
QUARNE_FMA_CLONES void projective32(std::span<const float> p, std::uint32_t sw, std::uint32_t sh,
                                    std::uint32_t W, std::uint32_t H, std::span<const double> c,
                                    ResampleFilter f, bool quad, std::uint8_t* out) {
  projective32_rows(p, sw, sh, W, H, c, f, quad, out);
}
QUARNE_FMA_CLONES void mesh32(std::span<const std::int32_t> p, std::uint32_t sw, std::uint32_t sh,
                              std::uint32_t W, std::uint32_t H, std::span<const double> data,
                              ResampleFilter f, bool clear, std::uint8_t* out) {
  mesh32_rows(p, sw, sh, W, H, data, f, clear, out);
}
QUARNE_FMA_CLONES void mesh32(std::span<const float> p, std::uint32_t sw, std::uint32_t sh,
                              std::uint32_t W, std::uint32_t H, std::span<const double> data,
                              ResampleFilter f, bool clear, std::uint8_t* out) {
  mesh32_rows(p, sw, sh, W, H, data, f, clear, out);
}
// Maps output centres to source positions with u = m0·x + m1·y + m2 and v = m3·x + m4·y + m5. With
// m = (2, 0, 0, 0, 2, 0), column 1 has its centre at 1.5 and samples u = 3.0, halfway between the
// centres of source columns 2 and 3.
QUARNE_FMA_CLONES void affine32_f(std::span<const float> p, std::uint32_t sw, std::uint32_t sh,
                                  std::uint32_t W, std::uint32_t H, const double* m,
                                  ResampleFilter f, std::uint8_t* out) {
  for (std::uint32_t y = 0; y < H; ++y) {
    const double yy = y + 0.5;
    // These products are constant along a row. They are rounded once here and then enter the fused
    // step below, so folding them into a different expression could change the last bit of a
    // position.
    const double byy = m[1] * yy, eyy = m[4] * yy;
    for (std::uint32_t x = 0; x < W; ++x) {
      const double xx = x + 0.5;
      const double u = std::fma(m[0], xx, byy) + m[2];
      const double v = std::fma(m[3], xx, eyy) + m[5];
      // Skipped pixels keep the fill already in out.
      if (!std::isfinite(u) || !std::isfinite(v) || v >= sh || v < 0 || u >= sw || u < 0) continue;
      put_word(out, std::size_t{y} * W + x, sample_transform_f32(p, sw, sh, f, u, v));
    }
  }
}

// Shared 32-bit sampler frame: position split, clamped sample reads.
template <class S>
struct Frame32 {
  // A view only: the samples belong to the caller and must outlive the frame. They are stored row
  // by row, sw to a row.
  std::span<const S> p;
  std::uint32_t sw, sh;
  std::int64_t i0, j0;
  double dx, dy;

  Frame32(std::span<const S> plane, std::uint32_t w, std::uint32_t h, double u, double v)
      : p(plane), sw(w), sh(h) {
    // Sample i has its centre at i + 0.5, hence the shift. For u = 2.75, xf is 2.25, so i0 = 2 and
    // dx = 0.25. Near the left edge u = 0.25 gives −0.25, which must be floored to i0 = −1 with dx
    // = 0.75; truncation would give tap 0 and a negative offset.
    const double xf = u - 0.5, yf = v - 0.5;
    i0 = g::floor_i64(xf), j0 = g::floor_i64(yf);
    dx = xf - static_cast<double>(i0), dy = yf - static_cast<double>(j0);
  }
  // Taps can run from one before to two after the base sample, so both indices are clamped and
  // edge samples repeat outside the plane.
  QUARNE_INLINE S at(std::int64_t i, std::int64_t j) const {
    return p[static_cast<std::size_t>(g::clamp_index(j, sh)) * sw +
             static_cast<std::size_t>(g::clamp_index(i, sw))];
  }
};

}  // namespace

// Bicubic reduces four rows of four taps to one value per row, then interpolates those down the
// column. Any other filter takes the bilinear branch, Nearest included.
QUARNE_FMA_CLONES std::int32_t sample_transform_i32(std::span<const std::int32_t> plane, std::uint32_t sw,
                                  std::uint32_t sh, ResampleFilter filter, double u, double v) {
  const Frame32<std::int32_t> fr(plane, sw, sh, u, v);
  double value;
  if (filter == ResampleFilter::Bicubic) {
    double r[4];
    for (int m = 0; m < 4; ++m) {
      const std::int64_t j = fr.j0 - 1 + m;
      // Differences in 64 bits: exact for every pair of 32-bit samples.
      const std::int64_t q0 = fr.at(fr.i0 - 1, j), q1 = fr.at(fr.i0, j), q2 = fr.at(fr.i0 + 1, j),
                         q3 = fr.at(fr.i0 + 2, j);
      // The cubic passes through its two middle taps. For taps 10, 20, 40, 50 the coefficients are
      // c3 = 20, c2 = −30 and c1 = 30 over a constant of 20: dx = 0 gives 20, dx = 0.5 gives 30
      // and dx = 1 gives 40. Each coefficient stays below 2^34 in size, so its conversion to
      // double is exact.
      const double c3 = static_cast<double>(q1 - q0 - q2 + q3);
      const double c2 = static_cast<double>(2 * (q0 - q1) + q2 - q3);
      const double c1 = static_cast<double>(q2 - q0);
      r[m] = g::horner_fused(c3, c2, c1, static_cast<double>(q1), fr.dx);
    }
    // The row results already carry fractions, so this pass works in double. The parentheses fix
    // the order of rounding; regrouping the terms can change the last bit.
    const double C3 = ((r[1] - r[0]) - r[2]) + r[3];
    const double C2 = (2.0 * (r[0] - r[1]) + r[2]) - r[3];
    const double C1 = r[2] - r[0];
    value = g::horner_fused(C3, C2, C1, r[1], fr.dy);
  } else {
    // Widened to 64 bits because b − a can exceed 32: the largest sample minus the smallest is
    // 4294967295.
    const std::int64_t a = fr.at(fr.i0, fr.j0), b = fr.at(fr.i0 + 1, fr.j0);
    const std::int64_t c = fr.at(fr.i0, fr.j0 + 1), d = fr.at(fr.i0 + 1, fr.j0 + 1);
    const double top = static_cast<double>(a) + fr.dx * static_cast<double>(b - a);
    const double bottom = static_cast<double>(c) + fr.dx * static_cast<double>(d - c);
    // With a = 10, b = 20, c = 30, d = 40, dx = 0.25 and dy = 0.5, top is 12.5, bottom is 32.5 and
    // the value is 22.5.
    value = fr.dy * (bottom - top) + top;
  }
  // Bicubic results can lie outside the range of their taps, because the outer taps weigh
  // negatively: 0, 100, 100, 0 gives 125 at the midpoint.
  return g::store_i32_trunc(value);
}

// Follows the same tap layout as the integer sampler but takes sample differences in single
// precision and interpolates in double, so the two round differently.
QUARNE_FMA_CLONES float sample_transform_f32(std::span<const float> plane, std::uint32_t sw, std::uint32_t sh,
                           ResampleFilter filter, double u, double v) {
  const Frame32<float> fr(plane, sw, sh, u, v);
  double value;
  if (filter == ResampleFilter::Bicubic) {
    double r[4];
    for (int m = 0; m < 4; ++m) {
      const std::int64_t j = fr.j0 - 1 + m;
      const float q0 = fr.at(fr.i0 - 1, j), q1 = fr.at(fr.i0, j), q2 = fr.at(fr.i0 + 1, j),
                  q3 = fr.at(fr.i0 + 2, j);
      // These coefficients are rounded to float at each step, and c2 fuses its doubling with the
      // addition of q2. Computing them in double would give different results.
      const float c3 = ((q1 - q0) - q2) + q3;
      const float c2 = std::fmaf(q0 - q1, 2.0f, q2) - q3;
      const float c1 = q2 - q0;
      r[m] = g::horner_fused(c3, c2, c1, q1, fr.dx);
    }
    value = g::cubic_fused(r[0], r[1], r[2], r[3], fr.dy);
  } else {
    const float a = fr.at(fr.i0, fr.j0), b = fr.at(fr.i0 + 1, fr.j0);
    const float c = fr.at(fr.i0, fr.j0 + 1), d = fr.at(fr.i0 + 1, fr.j0 + 1);
    // The subtraction happens in float and only its result is widened. With a = 1 and b = 1e8 the
    // difference rounds to 1e8, so casting the operands first would change the output.
    const double top = std::fma(static_cast<double>(b - a), fr.dx, a);
    const double bottom = std::fma(static_cast<double>(d - c), fr.dx, c);
    value = std::fma(bottom - top, fr.dy, top);
  }
  return static_cast<float>(value);
}

namespace transform_internal {

// 16-bit planes hold one band and are never premultiplied.
template <class T>
Result<raster::Samples<T>> projective_integer(const Plane<T>& s, std::uint32_t W, std::uint32_t H,
                                              std::span<const double> c, ResampleFilter filter,
                                              const T* fill, bool quad, bool premultiplied) {
  const bool wide = sizeof(T) == 2;
  // A 16-bit plane must have n = 1: the buffer is sized for one sample per pixel, while the row
  // kernel steps by s.n.
  auto out = output_samples<T>(W, H, wide ? 1 : s.n);
  if (out) projective_any(s, W, H, c, filter, fill, quad, !wide && premultiplied, out->data());
  return out;
}

template <class T>
Result<raster::Samples<T>> mesh_integer(const Plane<T>& s, std::uint32_t W, std::uint32_t H,
                                        std::span<const double> data, ResampleFilter filter,
                                        const T* fill, bool clear_outside, bool premultiplied) {
  const bool wide = sizeof(T) == 2;
  const unsigned n = wide ? 1 : s.n;
  auto out = output_samples<T>(W, H, n);
  if (!out) return out;
  // Unlike the projective path, the mesh visits only pixels inside its boxes, so the fill has to
  // be in place before any item is drawn.
  fill_pixels(out->data(), std::size_t{W} * H, fill, n);
  mesh_fma(s, W, H, data, filter, clear_outside, !wide && premultiplied, out->data());
  return out;
}

// The template bodies live in this source file, so other files can link only to the instantiations
// listed here. A further sample type would need its own lines, plus matching overloads of the
// cloned kernels.
template Result<raster::Samples<std::uint8_t>> projective_integer(
    const Plane<std::uint8_t>&, std::uint32_t, std::uint32_t, std::span<const double>,
    ResampleFilter, const std::uint8_t*, bool, bool);
template Result<raster::Samples<std::uint16_t>> projective_integer(
    const Plane<std::uint16_t>&, std::uint32_t, std::uint32_t, std::span<const double>,
    ResampleFilter, const std::uint16_t*, bool, bool);
template Result<raster::Samples<std::uint8_t>> mesh_integer(
    const Plane<std::uint8_t>&, std::uint32_t, std::uint32_t, std::span<const double>,
    ResampleFilter, const std::uint8_t*, bool, bool);
template Result<raster::Samples<std::uint16_t>> mesh_integer(
    const Plane<std::uint16_t>&, std::uint32_t, std::uint32_t, std::span<const double>,
    ResampleFilter, const std::uint16_t*, bool, bool);

// Four-byte sources hold float or integer words; the projective and mesh entries
// differ only in the sampler, so the fill, the copy-out and the errors live here.
template <class Run>
EntryResult scalar32_entry(const DynamicImage& image, std::uint32_t W, std::uint32_t H,
                           std::uint32_t fv, bool is_float, const char* storage,
                           const char* shape, Run run) {
  const auto [sw, sh] = image.dimensions();
  // The output is allocated and filled before the source is checked, so an allocation failure is
  // reported ahead of a storage or shape error.
  auto out = filled_words(W, H, fv);
  if (!out) return fail(std::move(out.error()));
  // is_float changes only how the source words are read and which overload of the kernel runs; the
  // fill and the output layout are the same for both.
  if (is_float) {
    auto p = words<float>(image, storage, shape, true);
    if (!p) return fail(std::move(p.error()));
    run(std::span<const float>(*p), sw, sh, out->data());
  } else {
    auto p = words<std::int32_t>(image, storage, shape, true);
    if (!p) return fail(std::move(p.error()));
    run(std::span<const std::int32_t>(*p), sw, sh, out->data());
  }
  return wrap_bytes(W, H, std::move(*out), 4, true);
}

EntryResult projective_scalar32(const DynamicImage& image, std::uint32_t W, std::uint32_t H,
                                std::span<const double> c, ResampleFilter filter,
                                std::uint32_t fv, bool quad, bool is_float) {
  return scalar32_entry(image, W, H, fv, is_float,
                        "Scalar32 projective transform requires four-byte storage",
                        "Scalar32 projective source buffer shape mismatch",
                        [&](auto p, std::uint32_t sw, std::uint32_t sh, std::uint8_t* out) {
                          // p is a span of float or of int32 depending on the mode, so this one
                          // call resolves to the matching projective32 overload. The same holds
                          // for mesh32 in the mesh entry.
                          projective32(p, sw, sh, W, H, c, filter, quad, out);
                        });
}

EntryResult mesh_scalar32(const DynamicImage& image, std::uint32_t W, std::uint32_t H,
                          std::span<const double> data, std::uint32_t fv, bool clear_outside,
                          ResampleFilter filter, bool is_float) {
  return scalar32_entry(image, W, H, fv, is_float,
                        "Scalar32 mesh transform requires four-byte storage",
                        "Scalar32 mesh source buffer shape mismatch",
                        [&](auto p, std::uint32_t sw, std::uint32_t sh, std::uint8_t* out) {
                          mesh32(p, sw, sh, W, H, data, filter, clear_outside, out);
                        });
}

EntryResult affine_f32(const DynamicImage& image, std::uint32_t W, std::uint32_t H,
                       std::span<const double> m, ResampleFilter filter, std::uint32_t fv) {
  // The last argument relaxes the shape check, so storage longer than sw × sh words is accepted
  // here, while the projective and mesh entries refuse it. The source is also checked before the
  // output is allocated.
  auto p = words<float>(image, "F affine transform requires four-byte storage",
                        "F affine source buffer shape mismatch", false);
  if (!p) return fail(std::move(p.error()));
  const auto [sw, sh] = image.dimensions();
  auto out = filled_words(W, H, fv);
  if (!out) return fail(std::move(out.error()));
  affine32_f(*p, sw, sh, W, H, m.data(), filter, out->data());
  return wrap_bytes(W, H, std::move(*out), 4, true);
}

}  // namespace transform_internal

}  // namespace quarne::compute::pool_cpu::ops::effects
