// 8-bit test images and the all-workers copy the compositing benchmarks
// measure against.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bench_util.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/image/image.h"
#include "quarne/parallel.h"

namespace bench {

// A w × h image of c channels with a busy byte pattern.
inline quarne::raster::DynamicImage pattern(std::uint32_t w, std::uint32_t h, unsigned c,
                                            unsigned mul) {
  const std::size_t n = std::size_t{w} * h * c;
  quarne::raster::ByteSamples b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * mul + (i >> 13));
  return std::move(*quarne::compute::pool_cpu::ops::wrap_bytes(w, h, std::move(b), c, false));
}

// pattern() as a shared image, computed once, as in a pipeline after the
// operand's first read.
inline std::shared_ptr<const quarne::Image> operand(std::uint32_t w, std::uint32_t h, unsigned c,
                                                    unsigned mul) {
  auto im = std::make_shared<const quarne::Image>(quarne::Image::from_dynamic(pattern(w, h, c, mul)));
  (void)im->materialized_shared();
  return im;
}

// Best time of copying an image's bytes into a new buffer, rows spread over the pool.
inline double copy_ms(int runs, const quarne::raster::DynamicImage& src) {
  const auto bytes = src.as_bytes();
  const std::size_t row = bytes.size() / src.height();
  return best_ms(runs, [&] {
    auto out = quarne::compute::pool_cpu::ops::zeroed_bytes(bytes.size());
    if (!out) return false;
    quarne::parallel::for_each_row_band(src.height(), 1, [&](std::uint32_t y0, std::uint32_t y1) {
      std::memcpy(out->data() + y0 * row, bytes.data() + y0 * row, (y1 - y0) * row);
    });
    return true;
  });
}

}  // namespace bench
