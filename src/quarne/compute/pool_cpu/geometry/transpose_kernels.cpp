/*
 * Moves whole pixels of 1 to 4 bytes from a source buffer to a separate output, and folds
 * successive reorientations into one. Size-keeping methods copy or mirror entire rows;
 * size-swapping ones reduce to two flags, reversed source columns and reversed source rows, which
 * the serial and tiled kernels share. Pool tasks are cut along output rows, so no two tasks write
 * the same byte.
 */
#include "quarne/compute/pool_cpu/geometry/transpose_kernels.h"

#include <algorithm>
#include <cstring>

#include "quarne/compute/pool_cpu/ops/imageops_kernels.h"
#include "quarne/parallel.h"

namespace quarne::compute::pool_cpu::geometry {

namespace {

// 3-bit codes: bit 0 mirrors x, bit 1 mirrors y, bit 2 swaps the axes.
constexpr std::uint8_t CODE_OF[7] = {1, 2, 6, 3, 5, 4, 7};
// Inverse of CODE_OF, indexed by code. Entry 0 is the identity, which has no method;
// compose_transpose returns before reading it.
constexpr int METHOD_OF[8] = {-1, FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_180,
                              TRANSPOSE, ROTATE_270, ROTATE_90, TRANSVERSE};

constexpr std::uint32_t TILE = 32;
constexpr std::size_t ROW_TASK_BYTES = 32768;
constexpr std::uint64_t PARALLEL_PIXELS = 262144;

}  // namespace

std::optional<std::uint8_t> compose_transpose(std::optional<std::uint8_t> net, std::uint8_t next) {
  std::uint8_t code = net ? CODE_OF[*net % 7] : 0;
  const std::uint8_t add = CODE_OF[next % 7];
  // Appending an axis swap first exchanges the mirror bits of the net code.
  if (add & 4) code = static_cast<std::uint8_t>((code & 4) | ((code & 1) << 1) | ((code >> 1) & 1));
  // Mirrors act after the swap, so equal bits cancel. ROTATE_90 twice: code 6 has its mirror bits
  // exchanged to 5, and 5 ^ 6 = 3, which is ROTATE_180.
  code ^= add;
  if (code == 0) return std::nullopt;
  return static_cast<std::uint8_t>(METHOD_OF[code]);
}

namespace {

// Fills output rows [r0, r1). Row numbers are those of the whole image, so a band needs no offset
// pointers even when its source rows lie at the opposite end.
void rows_range(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
                unsigned c, bool reverse_pixels, bool reverse_rows, std::uint32_t r0,
                std::uint32_t r1) {
  const std::size_t row = std::size_t{w} * c;
  for (std::uint32_t r = r0; r < r1; ++r) {
    const std::uint32_t sr = reverse_rows ? h - 1 - r : r;
    const auto* s = src + sr * row;
    auto* o = dst + r * row;
    if (reverse_pixels) {
      ops::imageops::mirror_rows(s, o, w, 1, c);
    } else {
      std::memcpy(o, s, row);
    }
  }
}

// Plain transpose of source columns [i0, i1): each tile is read along its
// source rows and written down the output columns. Three-byte pixels move
// as four-byte words whose spare byte lands on the next pixel of the
// output row, written later; the last pixel of a row moves alone.
template <unsigned C>
void plain_tiled_band(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w,
                      std::uint32_t h, std::uint32_t i0, std::uint32_t i1) {
  const std::size_t src_row = std::size_t{w} * C;
  const std::size_t out_row = std::size_t{h} * C;
  constexpr unsigned WORD = C == 3 ? 4 : C;
  // Tiles must advance with j ascending, as must the rows inside them: the spare byte of a
  // three-byte pixel is repaired only by the write of column j + 1, which may belong to the next
  // tile.
  for (std::uint32_t j0 = 0; j0 < h; j0 += TILE) {
    const std::uint32_t j1 = std::min(h, j0 + TILE);
    for (std::uint32_t j = j0; j < j1; ++j) {
      const std::uint8_t* s = src + j * src_row + std::size_t{i0} * C;
      std::uint8_t* o = dst + std::size_t{i0} * out_row + std::size_t{j} * C;
      // In the last output column the spare byte would fall on the first pixel of the next output
      // row, already written or owned by another band, or past the buffer's end, so exactly C
      // bytes are copied.
      if (WORD != C && j + 1 == h) {
        for (std::uint32_t i = i0; i < i1; ++i, s += C, o += out_row) std::memcpy(o, s, C);
        continue;
      }
      std::uint32_t i = i0;
      // The word of the last source pixel of a row could read past the image.
      const std::uint32_t last = WORD != C && i1 == w ? i1 - 1 : i1;
      for (; i < last; ++i, s += C, o += out_row) std::memcpy(o, s, WORD);
      for (; i < i1; ++i, s += C, o += out_row) std::memcpy(o, s, C);
    }
  }
}

// Output rows [i0, i1) of any axis swap. The mirrored forms copy exactly C bytes per pixel, so
// unlike the plain form they do not depend on write order.
template <unsigned C>
void tiled_band(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
                bool rev_cols, bool rev_rows, std::uint32_t i0, std::uint32_t i1) {
  if (!rev_cols && !rev_rows) return plain_tiled_band<C>(src, dst, w, h, i0, i1);
  const std::size_t src_row = std::size_t{w} * C;
  const std::size_t out_row = std::size_t{h} * C;
  for (std::uint32_t j0 = 0; j0 < h; j0 += TILE) {
    const std::uint32_t j1 = std::min(h, j0 + TILE);
    for (std::uint32_t i = i0; i < i1; ++i) {
      const std::uint32_t col = rev_cols ? w - 1 - i : i;
      auto* o = dst + i * out_row;
      for (std::uint32_t j = j0; j < j1; ++j) {
        const std::uint32_t sr = rev_rows ? h - 1 - j : j;
        std::memcpy(o + std::size_t{j} * C, src + sr * src_row + std::size_t{col} * C, C);
      }
    }
  }
}

template <unsigned C>
void serial_kernel(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
                   bool rev_cols, bool rev_rows) {
  const std::size_t src_row = std::size_t{w} * C;
  for (std::uint32_t i = 0; i < w; ++i) {
    const std::uint32_t col = rev_cols ? w - 1 - i : i;
    auto* o = dst + std::size_t{i} * h * C;
    for (std::uint32_t j = 0; j < h; ++j) {
      const std::uint32_t sr = rev_rows ? h - 1 - j : j;
      std::memcpy(o + std::size_t{j} * C, src + sr * src_row + std::size_t{col} * C, C);
    }
  }
}

}  // namespace

void transpose_bytes_rows(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w,
                          std::uint32_t h, unsigned c, bool reverse_pixels, bool reverse_rows) {
  // Also keeps the division by row below from dividing by zero.
  if (w == 0 || h == 0) return;
  if (std::uint64_t{w} * h < PARALLEL_PIXELS) {
    rows_range(src, dst, w, h, c, reverse_pixels, reverse_rows, 0, h);
    return;
  }
  const std::size_t row = std::size_t{w} * c;
  // Rows per task: enough to reach ROW_TASK_BYTES, at least 1 and at most h. With w = 1000, c = 3
  // and h = 600, a row is 3000 bytes, g is 11 and there are 55 chunks, the last holding 6 rows.
  const std::uint32_t g = static_cast<std::uint32_t>(
      std::min<std::size_t>(h, std::max<std::size_t>(1, (ROW_TASK_BYTES + row - 1) / row)));
  const std::uint32_t chunks = (h + g - 1) / g;
  parallel::for_each_band(chunks, 1, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      const auto r0 = static_cast<std::uint32_t>(k * g);
      rows_range(src, dst, w, h, c, reverse_pixels, reverse_rows, r0, std::min(h, r0 + g));
    }
  });
}

void transpose_bytes_serial(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w,
                            std::uint32_t h, unsigned c, std::uint8_t method) {
  // Output row i reads source column w − 1 − i when rev_cols is set, and output column j reads
  // source row h − 1 − j when rev_rows is set. TRANSPOSE sets neither, and so would an unexpected
  // method.
  const bool rev_cols = method == ROTATE_90 || method == TRANSVERSE;
  const bool rev_rows = method == ROTATE_270 || method == TRANSVERSE;
  // Makes the pixel size a compile-time constant, so each memcpy has a fixed length.
  switch (c) {
    case 1: return serial_kernel<1>(src, dst, w, h, rev_cols, rev_rows);
    case 2: return serial_kernel<2>(src, dst, w, h, rev_cols, rev_rows);
    case 3: return serial_kernel<3>(src, dst, w, h, rev_cols, rev_rows);
    default: return serial_kernel<4>(src, dst, w, h, rev_cols, rev_rows);
  }
}

void transpose_bytes_tiled(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w,
                           std::uint32_t h, unsigned c, std::uint8_t method) {
  const bool rev_cols = method == ROTATE_90 || method == TRANSVERSE;
  const bool rev_rows = method == ROTATE_270 || method == TRANSVERSE;
  // Rounded up, so a narrower last band covers the remainder: w = 1000 gives 32 bands, the last
  // being output rows 992 to 999.
  const std::uint32_t bands = (w + TILE - 1) / TILE;
  parallel::for_each_band(bands, 1, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      const auto i0 = static_cast<std::uint32_t>(b * TILE);
      const auto i1 = std::min(w, i0 + TILE);
      switch (c) {
        case 1: tiled_band<1>(src, dst, w, h, rev_cols, rev_rows, i0, i1); break;
        case 2: tiled_band<2>(src, dst, w, h, rev_cols, rev_rows, i0, i1); break;
        case 3: tiled_band<3>(src, dst, w, h, rev_cols, rev_rows, i0, i1); break;
        default: tiled_band<4>(src, dst, w, h, rev_cols, rev_rows, i0, i1); break;
      }
    }
  });
}

}  // namespace quarne::compute::pool_cpu::geometry
