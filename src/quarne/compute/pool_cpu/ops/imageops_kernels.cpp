#include "quarne/compute/pool_cpu/ops/imageops_kernels.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <hwy/highway.h>

#include "common/alloc.h"

namespace quarne::compute::pool_cpu::ops::imageops {

namespace hn = hwy::HWY_NAMESPACE;

std::optional<common::Samples<std::uint8_t>> flip_native_rows(std::span<const std::uint8_t> bytes,
                                                          std::uint32_t width,
                                                          std::uint32_t height, unsigned p) {
  if (width == 0 || height == 0) return common::Samples<std::uint8_t>(bytes.begin(), bytes.end());
  const std::size_t row = std::size_t{width} * p;
  if (bytes.size() / row != height || bytes.size() % row != 0) return std::nullopt;
  common::Samples<std::uint8_t> out;
  // Memory that cannot be had is no fast road; the caller takes the general one.
  if (!common::try_reserve(out, bytes.size())) return std::nullopt;
  for (std::uint32_t y = height; y-- > 0;) {
    const auto* r = bytes.data() + std::size_t{y} * row;
    out.insert(out.end(), r, r + row);
  }
  return out;
}

namespace {

template <unsigned P>
void mirror_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width) {
  std::uint32_t x = 0;
  if constexpr (P == 1 || P == 2) {
    // 16-byte steps: load from the far end and reverse the pixels within.
    const hn::Full128<std::uint8_t> d;
    constexpr unsigned per = 16 / P;
    alignas(16) std::uint8_t idx[16];
    for (unsigned j = 0; j < per; ++j)
      for (unsigned k = 0; k < P; ++k) idx[j * P + k] = static_cast<std::uint8_t>((per - 1 - j) * P + k);
    const auto rev = hn::Load(d, idx);
    for (; x + per <= width; x += per) {
      const auto v = hn::LoadU(d, src + std::size_t{width - x - per} * P);
      hn::StoreU(hn::TableLookupBytes(v, rev), d, dst + std::size_t{x} * P);
    }
  }
  for (; x < width; ++x) std::memcpy(dst + std::size_t{x} * P, src + std::size_t{width - 1 - x} * P, P);
}

}  // namespace

void mirror_rows(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                 std::uint32_t height, unsigned p) {
  const std::size_t row = std::size_t{width} * p;
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* s = src + y * row;
    auto* o = dst + y * row;
    switch (p) {
      case 1: mirror_row<1>(s, o, width); break;
      case 2: mirror_row<2>(s, o, width); break;
      case 3: mirror_row<3>(s, o, width); break;
      default: mirror_row<4>(s, o, width); break;
    }
  }
}

namespace {

// Shuffle indexes that pick byte c of 16 p-byte pixels out of the p source
// vectors; 0x80 (an index above 15) yields 0 so the partial gathers OR together.
template <unsigned P>
constexpr std::array<std::array<std::uint8_t, 16>, P> gather_indexes(unsigned c) {
  std::array<std::array<std::uint8_t, 16>, P> t{};
  for (unsigned k = 0; k < P; ++k) {
    for (unsigned i = 0; i < 16; ++i) {
      const unsigned at = i * P + c;
      t[k][i] = (at >= 16 * k && at < 16 * (k + 1)) ? static_cast<std::uint8_t>(at - 16 * k) : 0x80;
    }
  }
  return t;
}

template <unsigned P>
std::size_t gather_blocks(const std::uint8_t* src, std::uint8_t* dst, std::size_t blocks, unsigned c) {
  const hn::Full128<std::uint8_t> d;
  const auto idx = gather_indexes<P>(c);
  hn::Vec128<std::uint8_t> sel[P];
  for (unsigned k = 0; k < P; ++k) sel[k] = hn::LoadU(d, idx[k].data());
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto* s = src + b * 16 * P;
    auto acc = hn::Zero(d);
    for (unsigned k = 0; k < P; ++k) acc = hn::Or(acc, hn::TableLookupBytesOr0(hn::LoadU(d, s + 16 * k), sel[k]));
    hn::StoreU(acc, d, dst + b * 16);
  }
  return blocks * 16;
}

std::size_t gather_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t blocks,
                          unsigned p, unsigned c) {
  switch (p) {
    case 2: return gather_blocks<2>(src, dst, blocks, c);
    case 3: return gather_blocks<3>(src, dst, blocks, c);
    case 4: return gather_blocks<4>(src, dst, blocks, c);
    default: return 0;
  }
}

}  // namespace

Gathered gather_native_channel(std::span<const std::uint8_t> bytes, unsigned p, unsigned c) {
  Gathered g;
  if (p < 2 || p > 4 || c >= p) return g;
  const std::size_t pixels = bytes.size() / p;
  g.plane.resize(pixels);
  const std::size_t blocks = bytes.size() / (16 * p);
  const std::size_t done = gather_vector(bytes.data(), g.plane.data(), blocks, p, c);
  for (std::size_t i = done; i < pixels; ++i) g.plane[i] = bytes[i * p + c];
  g.vector_block_count = blocks;
  g.scalar_tail_count = pixels - 16 * blocks;
  return g;
}

void gather_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned p, unsigned c) {
  if (p == 1) {
    std::memcpy(dst, src, n);
    return;
  }
  const std::size_t done = gather_vector(src, dst, n / 16, p, c);
  for (std::size_t i = done; i < n; ++i) dst[i] = src[i * p + c];
}

std::uint32_t wrap_start(std::int32_t d, std::uint32_t n) {
  if (n == 0) return 0;
  const std::int64_t r = std::int64_t{d} % std::int64_t{n};
  return static_cast<std::uint32_t>(r > 0 ? n - r : -r);
}

void offset_pixels(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
                   std::size_t pixel_bytes, std::int32_t dx, std::int32_t dy) {
  if (w == 0 || h == 0) return;
  const std::uint32_t kx = wrap_start(dx, w), ky = wrap_start(dy, h);
  const std::size_t row = std::size_t{w} * pixel_bytes;
  // Output row r = source columns kx..w-1 then 0..kx-1 of source row (r + ky) mod h.
  const std::size_t head = std::size_t{w - kx} * pixel_bytes;
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint32_t sy = static_cast<std::uint32_t>((std::uint64_t{r} + ky) % h);
    const auto* s = src + sy * row;
    auto* o = dst + std::size_t{r} * row;
    std::memcpy(o, s + std::size_t{kx} * pixel_bytes, head);
    std::memcpy(o + head, s, row - head);
  }
}

}  // namespace quarne::compute::pool_cpu::ops::imageops
