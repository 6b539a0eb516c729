// Byte kernels of the seven right-angle reorientations, and their composition.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quarne::compute::pool_cpu::geometry {

// Method codes of the Transpose operation.
enum : std::uint8_t {
  FLIP_LEFT_RIGHT = 0,
  FLIP_TOP_BOTTOM = 1,
  ROTATE_90 = 2,
  ROTATE_180 = 3,
  ROTATE_270 = 4,
  TRANSPOSE = 5,
  TRANSVERSE = 6,
};

// The single method equal to applying `net` (none = identity) and then `next`;
// none when the two cancel.
std::optional<std::uint8_t> compose_transpose(std::optional<std::uint8_t> net, std::uint8_t next);

// Size-keeping methods: output row r from source row H-1-r (reverse_rows) or r,
// pixels reversed within the row when reverse_pixels. c is the pixel size, 1..4.
void transpose_bytes_rows(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w,
                          std::uint32_t h, unsigned c, bool reverse_pixels, bool reverse_rows);

// Size-swapping methods (ROTATE_90, ROTATE_270, TRANSPOSE, TRANSVERSE) on a W × H
// source into an H × W output, row by row on the calling thread.
void transpose_bytes_serial(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w,
                            std::uint32_t h, unsigned c, std::uint8_t method);

// The same bytes, in 32 × 32 tiles with bands of 32 output rows on the pool.
void transpose_bytes_tiled(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w,
                           std::uint32_t h, unsigned c, std::uint8_t method);

}  // namespace quarne::compute::pool_cpu::geometry
