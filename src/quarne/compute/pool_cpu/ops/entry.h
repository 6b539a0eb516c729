// What every CPU entry shares: its shape, the check that the operation is its
// own, and the small builders of 8-bit results.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/compute/pool_cpu/ops/rows.h"
#include "quarne/mode.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_cpu::ops {

using raster::DynamicImage;
using raster::DynamicVariant;
using ModeArg = std::optional<Mode>;
using EntryResult = Result<DynamicImage>;

// The operation's record when it is of kind T, else the entry's ValueError
// "expected <Key> op".
template <class T>
Result<const T*> expect_op(const PipelineOp& op) {
  if (const T* r = op.get_if<T>()) return r;
  return fail(ZudError::value(
      common::format("expected {} op", VARIANT_KEYS[static_cast<std::size_t>(T::KIND)])));
}

// An absent mode matches no mode.
inline bool mode_is(const ModeArg& mode, Mode m) { return mode == m; }

// Channel count (bytes per pixel) of an 8-bit storage variant, else 0.
inline unsigned byte_channels(DynamicVariant v) {
  switch (v) {
    case DynamicVariant::ImageLuma8: return 1;
    case DynamicVariant::ImageLumaA8: return 2;
    case DynamicVariant::ImageRgb8: return 3;
    case DynamicVariant::ImageRgba8: return 4;
    default: return 0;
  }
}

// The 8-bit variant with c channels (1..4) built around bytes.
EntryResult wrap_bytes(std::uint32_t w, std::uint32_t h, raster::ByteSamples bytes,
                       unsigned c, bool allow_empty);

// Output buffers: n zero bytes without a fill pass, or MemoryError.
using raster::zeroed_bytes;

// dst = f(src, dst, n) over the rows of a w × h image of c-byte pixels, whole
// row ranges at a time on the row schedule.
template <class F>
void map_rows(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
              unsigned c, F f);

template <class F>
void map_rows(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
              unsigned c, F f) {
  const std::size_t row = std::size_t{w} * c;
  for_rows(w, h, [&](std::uint32_t y0, std::uint32_t y1) {
    f(src + y0 * row, dst + y0 * row, (y1 - y0) * row);
  });
}

}  // namespace quarne::compute::pool_cpu::ops
