// Where a rotated or affinely mapped output pixel samples its source, and the
// bilinear kernel the rotate and affine transform adapters share: the 2 × 2
// neighbourhood of the pixel centre's source point, its weights and the
// fused interpolation steps of the CPU samplers, so both give its bytes.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>

#include "quarne/compute/pool_cpu/geometry/sampling.h"

namespace quarne::compute::pool_simd {

// The 2 × 2 source neighbourhood of a sample point and the weights of its
// right column (fx) and bottom row (fy), both in [0, 1).
struct RotateSampleCoordinates {
  std::uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  double fx = 0, fy = 0;
  friend bool operator==(const RotateSampleCoordinates&, const RotateSampleCoordinates&) = default;
};

// Which source points have a neighbourhood. Rotate: sx − ½ within
// [−½, W − ½) as the CPU rotation compares it; Transform: sx within [0, W).
// The two differ only for points within a rounding step of the left edge.
enum class EdgeRule : std::uint8_t { Rotate, Transform };

// The neighbourhood of source point (sx, sy) in a W × H source, or none when
// the point takes the fill. The point moves to pixel-centre space and is
// clamped to the outermost centres, so the outer half pixel repeats the edge.
QUARNE_INLINE std::optional<RotateSampleCoordinates> sample_neighbourhood(double sx, double sy,
                                                                          std::uint64_t W,
                                                                          std::uint64_t H,
                                                                          EdgeRule rule) {
  const double xx = sx + (-0.5), yy = sy + (-0.5);
  const double w = static_cast<double>(W), h = static_cast<double>(H);
  const bool inside = rule == EdgeRule::Rotate
                          ? xx >= -0.5 && yy >= -0.5 && xx < w - 0.5 && yy < h - 0.5
                          : W != 0 && H != 0 && sx >= 0 && sy < h && sx < w && sy >= 0;
  if (!inside) return std::nullopt;
  const double px = xx < 0.0 ? 0.0 : (w - 1.0 < xx ? w - 1.0 : xx);
  const double py = yy < 0.0 ? 0.0 : (h - 1.0 < yy ? h - 1.0 : yy);
  RotateSampleCoordinates s;
  s.x0 = static_cast<std::uint64_t>(px);
  s.y0 = static_cast<std::uint64_t>(py);
  s.x1 = s.x0 + 1 < W ? s.x0 + 1 : W - 1;
  s.y1 = s.y0 + 1 < H ? s.y0 + 1 : H - 1;
  s.fx = px - static_cast<double>(s.x0);
  s.fy = py - static_cast<double>(s.y0);
  return s;
}

// The source point of output pixel (x, y) under the inverse map m = a..f,
// fma(a, x + ½, b·(y + ½)) + c and likewise for y, and its neighbourhood
// under the rotate rule.
std::optional<RotateSampleCoordinates> simd_rotate_sample_coordinates(const double* m,
                                                                      std::uint64_t W,
                                                                      std::uint64_t H,
                                                                      std::uint64_t x,
                                                                      std::uint64_t y);

// One bilinear resampling of a W × H source of `channels` interleaved samples
// under an inverse affine map, into out_width × out_height pixels: every
// pixel without a neighbourhood is the fill pixel; with `unpremultiply` the
// last channel is an alpha the other (premultiplied) channels are divided by
// where it is not 0. Samples are clamped to their range and truncated.
template <class T>
struct BilinearRun {
  const T* src = nullptr;
  std::uint32_t width = 0, height = 0;
  unsigned channels = 1;
  const double* m = nullptr;
  std::uint32_t out_width = 0, out_height = 0;
  const T* fill = nullptr;
  bool unpremultiply = false;
  EdgeRule edges = EdgeRule::Rotate;
  T* out = nullptr;
};

// Channels 1 to 4 of bytes; 16-bit samples have one channel.
void bilinear_rows(const BilinearRun<std::uint8_t>& run);
void bilinear_rows(const BilinearRun<std::uint16_t>& run);

// Nearest sampling of 16-bit grey under an inverse affine map m, as the CPU
// samples it: the fused source point of each pixel centre, inside when
// 0 ≤ x < W and 0 ≤ y < H (not a number is outside), truncated to its
// pixel; outside pixels are `fill`.
void luma16_nearest_rows(const std::uint16_t* src, std::uint32_t width, std::uint32_t height,
                         const double* m, std::uint32_t out_width, std::uint32_t out_height,
                         std::uint16_t fill, std::uint16_t* out);

}  // namespace quarne::compute::pool_simd
