// Canvases of one padding pixel with an image window placed on them, shared
// by Pad and Expand.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops {

// A w × h canvas of `pixel` (bpp bytes) with the top-left cols × rows of
// `src` (rows of `stride` bytes) copied to (x0, y0); the window is cut at the
// canvas edges. The size passes CheckedDims first; rows go to the pool from
// ROW_PARALLEL_PIXELS canvas pixels on.
EntryResult place_on_canvas(std::span<const std::uint8_t> src, std::size_t stride,
                            std::uint32_t cols, std::uint32_t rows, std::uint32_t w,
                            std::uint32_t h, std::uint64_t x0, std::uint64_t y0, unsigned bpp,
                            std::array<std::uint8_t, 4> pixel);

// The same over a 16-bit grey source, on a canvas of `sample` in that storage.
EntryResult place_luma16_on_canvas(const raster::Luma16Buffer& src, std::uint32_t cols,
                                   std::uint32_t rows, std::uint32_t w, std::uint32_t h,
                                   std::uint64_t x0, std::uint64_t y0, std::uint16_t sample);

// Whether an 8-bit storage holds a mode whose bytes are padded as they
// stand: no mode, or L; LA; RGB, HSV; RGBA, RGBX, CMYK.
bool natural_byte_mode(DynamicVariant v, const ModeArg& mode);

// Sets the w pixels of one row to `pixel` (nothing to do for an all-zero pixel,
// the buffers being zeroed).
void fill_pixels(std::uint8_t* row, std::uint32_t w, unsigned bpp,
                 const std::array<std::uint8_t, 4>& pixel);

}  // namespace quarne::compute::pool_cpu::ops
