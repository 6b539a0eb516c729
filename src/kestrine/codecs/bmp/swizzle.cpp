#include "kestrine/codecs/bmp/swizzle.h"

#include <hwy/highway.h>

namespace kestrine::codecs::bmp {

namespace {
namespace hn = hwy::HWY_NAMESPACE;
constexpr std::size_t LANES = 16;
}  // namespace

void swap_red_blue3(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const hn::Full128<std::uint8_t> d;
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES) {
    hn::Vec128<std::uint8_t> a, b, c;
    hn::LoadInterleaved3(d, src + 3 * i, a, b, c);
    hn::StoreInterleaved3(c, b, a, d, dst + 3 * i);
  }
  for (; i < n; ++i) {
    const std::uint8_t first = src[3 * i];
    dst[3 * i + 1] = src[3 * i + 1];
    dst[3 * i] = src[3 * i + 2];
    dst[3 * i + 2] = first;
  }
}

void swap_red_blue4(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const hn::Full128<std::uint8_t> d;
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES) {
    hn::Vec128<std::uint8_t> a, b, c, x;
    hn::LoadInterleaved4(d, src + 4 * i, a, b, c, x);
    hn::StoreInterleaved4(c, b, a, x, d, dst + 4 * i);
  }
  for (; i < n; ++i) {
    const std::uint8_t first = src[4 * i];
    dst[4 * i + 1] = src[4 * i + 1];
    dst[4 * i] = src[4 * i + 2];
    dst[4 * i + 2] = first;
    dst[4 * i + 3] = src[4 * i + 3];
  }
}

void bgrx_to_rgb(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const hn::Full128<std::uint8_t> d;
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES) {
    hn::Vec128<std::uint8_t> b, g, r, x;
    hn::LoadInterleaved4(d, src + 4 * i, b, g, r, x);
    hn::StoreInterleaved3(r, g, b, d, dst + 3 * i);
  }
  for (; i < n; ++i) {
    dst[3 * i] = src[4 * i + 2];
    dst[3 * i + 1] = src[4 * i + 1];
    dst[3 * i + 2] = src[4 * i];
  }
}

}  // namespace kestrine::codecs::bmp
