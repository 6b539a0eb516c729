// Helpers shared by the vectorised back end's tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "mode_test_util.h"
#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_simd::testing {

// The copying entry of kind's row.
inline registry::SimdOpFn simd_entry(OpKind kind) { return simd_op(kind)->run; }

// n pseudo-random bytes from seed.
inline std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A w x h image of c 8-bit bands (1 to 4) holding noise(seed).
inline raster::DynamicImage pixels(std::uint32_t w, std::uint32_t h, unsigned c, unsigned seed = 1) {
  const std::vector<std::uint8_t> b = noise(std::size_t{w} * h * c, seed);
  switch (c) {
    case 1: return raster::testing::make<raster::Luma8Buffer>(w, h, b);
    case 2: return raster::testing::make<raster::LumaA8Buffer>(w, h, b);
    case 3: return raster::testing::make<raster::Rgb8Buffer>(w, h, b);
    default: return raster::testing::make<raster::Rgba8Buffer>(w, h, b);
  }
}

// The same with every sample 7, for rules that only look at the shape.
inline raster::DynamicImage flat_pixels(std::uint32_t w, std::uint32_t h, unsigned c) {
  const std::vector<std::uint8_t> b(std::size_t{w} * h * c, 7);
  switch (c) {
    case 1: return raster::testing::make<raster::Luma8Buffer>(w, h, b);
    case 2: return raster::testing::make<raster::LumaA8Buffer>(w, h, b);
    case 3: return raster::testing::make<raster::Rgb8Buffer>(w, h, b);
    default: return raster::testing::make<raster::Rgba8Buffer>(w, h, b);
  }
}

// A storage layout a kernel test walks: band count and tracked mode.
struct Layout {
  unsigned c;
  ModeText mode;
};

// Records the telemetry of one operation: begins it on construction,
// `finish` ends it and returns its record; telemetry is off again afterwards.
struct Recording {
  explicit Recording(std::string_view key) {
    set_pipeline_telemetry(true);
    reset_pipeline_execution_telemetry();
    begin_pipeline_operation_telemetry(key);
  }
  OperationTelemetry finish() {
    finish_pipeline_operation_telemetry();
    return take_pipeline_telemetry().operations.at(0);
  }
  ~Recording() { set_pipeline_telemetry(false); }
};

// A paste of src at (x, y) over a w x h box, with an optional mask.
inline op::Paste paste_of(SharedImage src, std::int32_t x, std::int32_t y, std::int32_t w,
                          std::int32_t h, SharedImage mask = nullptr, bool mask_from_alpha = false) {
  op::Paste p;
  p.source = std::move(src);
  p.mask = std::move(mask);
  p.left = x, p.top = y, p.width = w, p.height = h;
  p.mask_from_alpha = mask_from_alpha;
  return p;
}

}  // namespace quarne::compute::pool_simd::testing
