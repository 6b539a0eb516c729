// Where a rotated or affinely mapped output pixel samples its source, and the
// bilinear kernel the rotate and affine transform adapters share: the 2 × 2
// neighbourhood of the pixel centre's source point, its weights and the
// fused interpolation steps of the CPU samplers, so both give its bytes.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "quarne/compute/pool_cpu/geometry/sampling.h"
#include "quarne/error.h"
#include "quarne/raster/buffer.h"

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

// Output tiles of TILE_ROWS rows by TILE_COLUMNS pixels: the source points
// of a tile lie close together, so its source rows stay in the caches. Every
// pixel is computed on its own, so the order changes no byte.
constexpr std::uint32_t TILE_ROWS = 32, TILE_COLUMNS = 256;

// f(y, first, last) for every row piece of every tile, tile by tile. Inside
// a function with an instruction-set clone, f must be always inlined to
// take the clone's instructions.
template <class F>
QUARNE_INLINE void for_each_tile_row(std::uint32_t width, std::uint32_t height, F f) {
  for (std::uint32_t y0 = 0; y0 < height; y0 += TILE_ROWS) {
    const std::uint32_t y1 = height - y0 < TILE_ROWS ? height : y0 + TILE_ROWS;
    for (std::uint32_t x0 = 0; x0 < width; x0 += TILE_COLUMNS) {
      const std::uint32_t x1 = width - x0 < TILE_COLUMNS ? width : x0 + TILE_COLUMNS;
      for (std::uint32_t y = y0; y < y1; ++y) f(y, x0, x1);
    }
  }
}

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
  // px and py lie in [0, 2^32): the signed conversion is one instruction.
  s.x0 = static_cast<std::uint64_t>(static_cast<std::int64_t>(px));
  s.y0 = static_cast<std::uint64_t>(static_cast<std::int64_t>(py));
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

// A copy of whole pixels of `channels` bytes (2 or 4) with every colour byte
// premultiplied by the pixel's last byte, floor((c × a + 127) / 255), as the
// CPU samplers premultiply their sources.
Result<raster::ByteSamples> premultiplied_bytes(std::span<const std::uint8_t> src,
                                                unsigned channels);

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

// Nearest sampling on 16.16 fixed-point positions: output pixel (x, y) of
// out_width × out_height takes source pixel (X >> 16, Y >> 16) with
// X = start_x + y·row_x + x·col_x and likewise Y, inside when 0 ≤ X >> 16 < W
// and 0 ≤ Y >> 16 < H, else the fill pixel. The caller guarantees that no
// position leaves the 64-bit range. Along a row the inside pixels form one
// run, found by division, so the run is copied without a test per pixel.
struct FixedWalk {
  std::int64_t start_x = 0, col_x = 0, row_x = 0;
  std::int64_t start_y = 0, col_y = 0, row_y = 0;
};
void fixed_nearest_rows(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                        unsigned bytes_per_pixel, const FixedWalk& walk, std::uint32_t out_width,
                        std::uint32_t out_height, const std::uint8_t* fill, std::uint8_t* out);

// The x in [0, n) with 0 ≤ p + x·step < limit, as [first, last) (empty when
// first = last); |p|, |step| · n and limit below 2^62.
std::pair<std::int64_t, std::int64_t> walk_run(std::int64_t p, std::int64_t step,
                                               std::int64_t limit, std::int64_t n);

}  // namespace quarne::compute::pool_simd
