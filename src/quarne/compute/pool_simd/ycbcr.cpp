/*
 * Converts rows to three-byte YCbCr by pixel size: grey needs no tables, three-byte colour goes
 * straight to the shared row kernel, and four-byte colour is packed to three bytes first.
 */
#include "quarne/compute/pool_simd/ycbcr.h"

#include <algorithm>

#include "quarne/color/kernels.h"
#include "quarne/color/pixel_rows.h"
#include "quarne/compute/pool_simd/byte_planes.h"

namespace quarne::compute::pool_simd {

namespace rows = color::rows;
namespace hn = planes::hn;

void native_ycbcr_rows(const std::uint8_t* src, std::uint8_t* out, std::size_t n, unsigned a) {
  if (a < 3) {
    const auto grey = [](const planes::V8 (&v)[4], planes::V8 (&o)[4]) {
      o[0] = v[0];
      // Both chroma planes get the neutral value; a second source plane is ignored.
      o[1] = o[2] = hn::Set(planes::D8(), 128);
    };
    if (a == 1) planes::map<1, 3>(src, out, n, grey);
    else planes::map<2, 3>(src, out, n, grey);
    return;
  }
  const auto& tables = color::rgb_to_ycbcr::row_tables();
  if (a == 3) return rows::rgb_to_ycbcr(src, out, n, tables, rows::Path::Vector128);
  // Four-byte pixels lose their fourth byte in a small staging row first.
  constexpr std::size_t CHUNK = 512;
  alignas(16) std::uint8_t rgb[3 * CHUNK];
  // The last chunk may be short: n = 1000 runs as 512 and then 488 pixels.
  for (std::size_t i = 0; i < n; i += CHUNK) {
    const std::size_t k = std::min(CHUNK, n - i);
    rows::rgb_of_rgba(src + 4 * i, rgb, k, rows::Path::Vector128);
    rows::rgb_to_ycbcr(rgb, out + 3 * i, k, tables, rows::Path::Vector128);
  }
}

}  // namespace quarne::compute::pool_simd
