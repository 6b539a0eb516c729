// Row-parallel reductions for the pixel analyses: rows are cut into chunks,
// each chunk is reduced on the worker pool, and the partial results come
// back in row order so a caller can fold them exactly as a serial pass would.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarne/parallel.h"

namespace quarne::image {

inline constexpr std::size_t CHUNK_BYTES = std::size_t{256} << 10;

// Rows per chunk for a pass over rows of `row_bytes` bytes: about
// `target` bytes of samples each, so the pool's overhead stays small
// against the work.
inline std::size_t rows_per_chunk(std::size_t row_bytes, std::size_t target = CHUNK_BYTES) {
  return std::max<std::size_t>(1, target / std::max<std::size_t>(row_bytes, 1));
}

// f(first_row, last_row) for consecutive chunks of [0, rows); the results in
// chunk order. T must be default-constructible. Large partial results (such
// as bins) ask for larger chunks, so that merging them stays cheap.
template <class T, class F>
std::vector<T> map_row_chunks(std::size_t rows, std::size_t row_bytes, F&& f,
                              std::size_t target = CHUNK_BYTES) {
  const std::size_t per = rows_per_chunk(row_bytes, target);
  const std::size_t chunks = (rows + per - 1) / per;
  std::vector<T> out(chunks);
  parallel::for_each_band(chunks, 1, [&](std::size_t a, std::size_t b) {
    for (std::size_t c = a; c < b; ++c) {
      const std::size_t y0 = c * per;
      out[c] = f(y0, std::min(rows, y0 + per));
    }
  });
  return out;
}

}  // namespace quarne::image
