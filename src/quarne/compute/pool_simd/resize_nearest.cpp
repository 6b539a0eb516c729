/*
 * Resizes byte images by picking one source pixel for each target pixel. Two index maps, one for
 * columns and one for rows, are built first; the row loop then copies pixels through them in
 * blocks of up to 16 bytes and finishes wide rows pixel by pixel. Whole-image resizes fetch a
 * block with a table lookup where the pixels lie close together, while boxed ones gather pixel by
 * pixel. A block or pixel outside the source makes the whole resize a refusal, and telemetry is
 * recorded once the result image exists.
 */
#include "quarne/compute/pool_simd/resize_nearest.h"

#include <cmath>
#include <cstring>
#include <hwy/highway.h>

#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/resample/resize.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using raster::DynamicImage;

namespace {

using D8 = hn::Full128<std::uint8_t>;
using Block = std::array<std::uint8_t, 16>;

// floor(x) within [0, n − 1]; a NaN position takes the first sample.
std::uint64_t clamp_index(double x, std::uint32_t n) {
  // The negated test also catches NaN, for which a plain x <= 0 would be false.
  if (!(x > 0.0)) return 0;
  // The upper clamp comes before the cast because converting a double beyond the integer's range
  // is undefined. n must not be 0, or n − 1 would wrap; both callers rule that out.
  if (x >= static_cast<double>(n)) return n - 1;
  return static_cast<std::uint64_t>(x);
}

struct BoxAxis {
  double start = 0, step = 0;
};
// Start and per-target step of a box axis, the edges in single precision.
BoxAxis box_axis(std::uint32_t target, double start, double end) {
  // The subtraction is done in float too and widened afterwards; doing it in double could shift a
  // centre across a pixel edge and change the chosen index.
  const float a = static_cast<float>(start), b = static_cast<float>(end);
  return {static_cast<double>(a), static_cast<double>(b - a) / target};
}

// 16 bytes from src at pos, zeros past its end.
hn::Vec128<std::uint8_t> load_block(std::span<const std::uint8_t> src, std::uint64_t pos) {
  const D8 d;
  if (pos + 16 <= src.size()) return hn::LoadU(d, src.data() + pos);
  // A full load here would read beyond the buffer, so the remaining bytes are copied into a zeroed
  // block; at or past the end it stays all zero.
  alignas(16) std::uint8_t tmp[16] = {};
  if (pos < src.size()) std::memcpy(tmp, src.data() + pos, src.size() - pos);
  return hn::Load(d, tmp);
}

// One block of count pixels from p by one load and a byte table, when their
// bytes lie within 16; otherwise gathered.
std::optional<Block> table_block(std::span<const std::uint8_t> src, std::uint64_t row_offset,
                                 const IndexMap& xi, std::size_t p, std::size_t count,
                                 std::uint8_t c) {
  // The span is taken from the first and last entries alone, so the map must not descend within
  // the block. With c = 3 and entries 4 to 8, lo is 12 and the span is 4 × 3 + 3 = 15 bytes, which
  // fits one load.
  const std::uint64_t lo = xi[p] * c, span = (xi[p + count - 1] - xi[p]) * c + c;
  if (span > 16) return nearest_gather_block(src, row_offset, xi, p, count, c);
  if (row_offset + lo + span > src.size()) return std::nullopt;
  alignas(16) std::uint8_t index[16];
  // An index byte with its top bit set makes the lookup return 0, so positions after the last
  // pixel come out as zero.
  std::memset(index, 0x80, sizeof index);
  // Indices are relative to lo, and repeated source pixels simply repeat them: entries 4, 4, 5
  // with c = 3 give 0 1 2, 0 1 2, 3 4 5.
  for (std::size_t k = 0; k < count; ++k)
    for (std::uint8_t j = 0; j < c; ++j)
      index[k * c + j] = static_cast<std::uint8_t>(xi[p + k] * c - lo + j);
  const D8 d;
  alignas(16) Block out;
  hn::Store(hn::TableLookupBytesOr0(load_block(src, row_offset + lo), hn::Load(d, index)), d,
            out.data());
  return out;
}

// Every output row through the maps, in blocks of 16 / c pixels and a
// pixel-by-pixel tail; false when a block or pixel falls outside the source.
template <bool TABLE>
bool nearest_rows(std::span<const std::uint8_t> src, std::uint64_t src_row, const IndexMap& xi,
                  const IndexMap& yi, std::uint8_t c, std::uint8_t* out, BlockCounts& n) {
  // A block holds whole pixels only: 3-byte pixels go 5 at a time and use 15 bytes. A row of 12
  // such pixels has full = 10, hence two blocks and a tail of 2.
  const std::size_t w = xi.size(), m = 16 / c, out_row = w * c;
  const std::size_t full = w < m ? 0 : w - w % m;
  for (std::size_t y = 0; y < yi.size(); ++y, out += out_row) {
    const std::uint64_t row_offset = yi[y] * src_row;
    auto block = [&](std::size_t p, std::size_t count) {
      const auto b = TABLE ? table_block(src, row_offset, xi, p, count, c)
                           : nearest_gather_block(src, row_offset, xi, p, count, c);
      // Copies just the pixel bytes, not all 16, so the last block of a row cannot run into the
      // next row or past the output.
      if (b) std::memcpy(out + p * c, b->data(), count * c);
      return b.has_value();
    };
    // A row narrower than a block is fetched as one short block and counted as a block, with no
    // scalar tail.
    if (w < m) {
      if (!block(0, w)) return false;
      n.blocks = sat_add(n.blocks, 1);
      continue;
    }
    for (std::size_t p = 0; p < full; p += m)
      if (!block(p, m)) return false;
    for (std::size_t x = full; x < w; ++x) {
      const std::uint64_t at = row_offset + xi[x] * c;
      if (at + c > src.size()) return false;
      std::memcpy(out + x * c, src.data() + at, c);
    }
    n += BlockCounts{full / m, w - full};
  }
  return true;
}

// TABLE selects how blocks are fetched; the checks and the output are shared. The source must be
// exactly width × height × c bytes, since rows are addressed by that stride. If the row loop fails
// midway, the partly written buffer is dropped with the refusal.
template <bool TABLE>
Result<DynamicImage> nearest_resize(const DynamicImage& image, const IndexMap& xi,
                                    const IndexMap& yi, std::uint8_t c, std::string_view key,
                                    std::string_view shape_text) {
  const std::uint32_t w = static_cast<std::uint32_t>(xi.size());
  const std::uint32_t h = static_cast<std::uint32_t>(yi.size());
  const auto src_len = mul64(std::uint64_t{image.width()} * image.height(), c);
  const auto out_len = mul64(std::uint64_t{w} * h, c);
  if (!src_len || !out_len) return fail(refusal(key));
  if (image_byte_length(image) != *src_len) return fail(ZudError::internal(std::string(shape_text)));
  auto out = raster::zeroed_bytes(*out_len);
  if (!out) return fail(out.error());
  BlockCounts n;
  if (!nearest_rows<TABLE>(image.as_bytes(), std::uint64_t{image.width()} * c, xi, yi, c,
                           out->data(), n))
    return fail(refusal(key));
  auto r = byte_result(image.variant(), w, h, std::move(*out), c, false);
  if (!r) return r;
  record_pipeline_operation_path(PATH_VECTOR);
  record_block_counts(n);
  return r;
}

}  // namespace

// Ten source pixels, four targets and the box 2 to 8 give a step of 1.5 and centres 2.75, 4.25,
// 5.75 and 7.25, so the map is 2, 4, 5, 7.
std::optional<IndexMap> boxed_nearest_indices(std::uint32_t n, std::uint32_t m, double a,
                                              double b) {
  if (!std::isfinite(a) || !std::isfinite(b) || m == 0 || n == 0) return std::nullopt;
  const BoxAxis axis = box_axis(m, a, b);
  IndexMap out(m);
  double x = axis.start + 0.5 * axis.step;
  // The running sum carries its rounding along, so computing each centre directly could pick other
  // indices. The identity test below must step in the same way to agree with this map.
  for (std::uint32_t i = 0; i < m; ++i, x += axis.step) out[i] = clamp_index(std::floor(x), n);
  return out;
}

// Replays the map without allocating it and stops at the first mismatch. The box need not match
// the source exactly: 0.25 to 4.25 over four pixels has centres 0.75 to 3.75 and still maps to 0,
// 1, 2, 3.
bool boxed_nearest_axis_maps_identity(std::uint32_t m, std::uint32_t n, double a, double b) {
  if (m == 0 || m != n || !std::isfinite(a) || !std::isfinite(b)) return false;
  const BoxAxis axis = box_axis(m, a, b);
  // Finite edges far apart can still overflow to an infinite step in single precision.
  if (!std::isfinite(axis.step)) return false;
  double x = axis.start + 0.5 * axis.step;
  for (std::uint32_t i = 0; i < m; ++i, x += axis.step)
    if (clamp_index(std::floor(x), n) != i) return false;
  return true;
}

std::optional<Block> nearest_gather_block(std::span<const std::uint8_t> src,
                                          std::uint64_t row_offset, const IndexMap& map,
                                          std::size_t first, std::size_t count,
                                          std::uint8_t c) {
  // Testing first against the size before subtracting keeps the remaining length from wrapping.
  if (c == 0 || count * c > 16 || first > map.size() || count > map.size() - first)
    return std::nullopt;
  Block b{};
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t at = row_offset + map[first + k] * c;
    // The first comparison detects a sum that wrapped round 64 bits, which the end check alone
    // could miss.
    if (at < row_offset || at + c > src.size()) return std::nullopt;
    std::memcpy(b.data() + k * c, src.data() + at, c);
  }
  return b;
}

Result<DynamicImage> simd_resize_nearest(const DynamicImage& image, std::uint32_t w,
                                         std::uint32_t h, std::uint8_t c) {
  // The pixel limit comes first: it also bounds the index maps.
  if (auto r = resample::check_pixel_count(std::uint64_t{w} * h); !r) return fail(r.error());
  const auto xi = resize_nearest_indices(image.width(), w);
  const auto yi = resize_nearest_indices(image.height(), h);
  // The pixel size must be refused here at the latest, because the row loop divides 16 by it.
  if (!xi || !yi || c == 0 || c > 4) return fail(refusal("Resize"));
  return nearest_resize<true>(image, *xi, *yi, c, "Resize",
                              "SIMD resize source buffer shape mismatch");
}

// Uses the gathering path, which checks pixels one by one and needs no ascending map; a box whose
// right edge is left of its left edge yields a descending one.
Result<DynamicImage> simd_resize_nearest_boxed(const DynamicImage& image, std::uint32_t w,
                                               std::uint32_t h, std::uint8_t c, double left,
                                               double top, double right, double bottom) {
  if (auto r = resample::check_pixel_count(std::uint64_t{w} * h); !r) return fail(r.error());
  const auto xi = boxed_nearest_indices(image.width(), w, left, right);
  const auto yi = boxed_nearest_indices(image.height(), h, top, bottom);
  if (!xi || !yi || c == 0 || c > 4) return fail(refusal("Fit"));
  return nearest_resize<false>(image, *xi, *yi, c, "Fit", "SIMD Fit source buffer shape mismatch");
}

Result<DynamicImage> simd_resize_zero_source(raster::DynamicVariant source,
                                             std::uint64_t sample_count, std::uint32_t w,
                                             std::uint32_t h, std::uint8_t c) {
  // The caller passes the source's sample count, and anything but 0 means the image was not empty
  // after all, which is an internal error rather than a refusal.
  if (sample_count != 0)
    return fail(ZudError::internal("SIMD resize empty-source buffer shape mismatch"));
  const auto n = mul64(std::uint64_t{w} * h, c);
  if (!n) return fail(refusal("Resize"));
  if (auto r = resample::check_pixel_count(std::uint64_t{w} * h); !r) return fail(r.error());
  auto bytes = raster::zeroed_bytes(*n);
  if (!bytes) return fail(bytes.error());
  auto r = byte_result(source, w, h, std::move(*bytes), c, false);
  if (!r) return r;
  record_pipeline_operation_path(PATH_VECTOR);
  record_pipeline_operation_vector_blocks(ceil16(*n));
  return r;
}

}  // namespace quarne::compute::pool_simd
