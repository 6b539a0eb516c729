#include "quarne/compute/pool_simd/offset.h"

#include <array>
#include <cstring>
#include <hwy/highway.h>

#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_cpu/ops/imageops_kernels.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/support_rows.h"
#include "quarne/compute/pool_simd/layouts.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using raster::DynamicImage;

namespace {

using D8 = hn::Full128<std::uint8_t>;
using V8 = hn::Vec128<std::uint8_t>;
constexpr std::size_t L = 16;

// row[(i + j) mod n], j = 0..15, for n >= 16 and i < n: one load, or the
// row's last 16 bytes (the first n - i lanes) joined with its first 16.
V8 circular_block(const std::uint8_t* row, std::size_t n, std::size_t i) {
  const D8 d;
  if (i + L <= n) return hn::LoadU(d, row + i);
  const std::size_t split = n - i;  // lanes taken from the row's end
  const auto lane = hn::Iota(d, 0);
  const auto from_end = hn::Lt(lane, hn::Set(d, static_cast<std::uint8_t>(split)));
  // Lane j of the end block is row[n - 16 + j]: row[i + j] is its lane i + j - n + 16.
  const auto end_index = hn::Add(lane, hn::Set(d, static_cast<std::uint8_t>(i + L - n)));
  const auto start_index = hn::Sub(lane, hn::Set(d, static_cast<std::uint8_t>(split)));
  const auto end = hn::TableLookupBytes(hn::LoadU(d, row + n - L), end_index);
  const auto start = hn::TableLookupBytes(hn::LoadU(d, row), start_index);
  return hn::IfThenElse(from_end, end, start);
}

// Output rows of n >= 16 bytes: row r is source row (r + ys) mod h rotated
// left by s bytes. Counts floor(n / 16) blocks and n mod 16 tail bytes a row.
BlockCounts offset_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::uint32_t h,
                        std::size_t s, std::uint32_t ys) {
  const D8 d;
  const std::size_t whole = n / L * L;
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint8_t* row = src + ((std::uint64_t{r} + ys) % h) * n;
    std::uint8_t* out = dst + std::size_t{r} * n;
    std::size_t i = s;  // (s + p) mod n
    for (std::size_t p = 0; p < whole; p += L) {
      hn::StoreU(circular_block(row, n, i), d, out + p);
      i += L;
      if (i >= n) i -= n;
    }
    if (whole < n) {
      alignas(16) std::uint8_t last[L];
      hn::Store(circular_block(row, n, i), d, last);
      std::memcpy(out + whole, last, n - whole);
    }
  }
  return {Counter{n / L} * h, Counter{n % L} * h};
}

// Rows shorter than a block: the whole output as one stream of 16-byte
// blocks, byte q from row q / n at position q mod n. Counts one block a
// started block and the last block's bytes as tail.
BlockCounts offset_stream(const std::uint8_t* src, std::uint8_t* dst, std::size_t n,
                          std::uint32_t h, std::size_t s, std::uint32_t ys) {
  const D8 d;
  const std::size_t total = n * h;
  std::uint32_t r = 0;
  std::size_t p = 0;
  const std::uint8_t* row = src + std::size_t{ys % h} * n;
  for (std::size_t q0 = 0; q0 < total; q0 += L) {
    alignas(16) std::uint8_t block[L];
    const std::size_t m = std::min(L, total - q0);
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t at = p + s < n ? p + s : p + s - n;
      block[j] = row[at];
      if (++p == n) {
        p = 0;
        ++r;
        row = src + ((std::uint64_t{r} + ys) % h) * n;
      }
    }
    if (m == L) {
      hn::StoreU(hn::Load(d, block), d, dst + q0);
    } else {
      std::memcpy(dst + q0, block, m);
    }
  }
  return {(total + L - 1) / L, total % L};
}

Result<DynamicImage> unchanged(const DynamicImage& image) {
  auto copy = image.clone();
  if (!copy) return fail(copy.error());
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  return copy;
}

void record(const BlockCounts& c) {
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  record_block_counts(c);
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> circular_byte_block(std::span<const std::uint8_t> row,
                                                                std::size_t i) {
  if (row.size() < L || i >= row.size()) return std::nullopt;
  std::array<std::uint8_t, 16> out;
  hn::StoreU(circular_block(row.data(), row.size(), i), D8(), out.data());
  return out;
}

Result<DynamicImage> simd_offset(const DynamicImage& image, const PipelineOp& op,
                                 const ModeText& mode) {
  auto o = pool_cpu::ops::expect_op<op::Offset>(op);
  if (!o) return fail(o.error());
  const std::uint32_t w = image.width(), h = image.height();
  const auto src = image.as_bytes();
  const std::uint32_t xs = pool_cpu::ops::imageops::wrap_start((*o)->x, w);
  const std::uint32_t ys = pool_cpu::ops::imageops::wrap_start((*o)->y, h);

  if (image.variant() == raster::DynamicVariant::ImageLuma16 && is_luma16_mode(mode)) {
    if ((w == 0 || h == 0) && src.empty()) {
      return unchanged(image);
    }
    if (w != 0 && h != 0 && has_valid_luma16_copy_bytes(image, mode)) {
      auto out = luma16_output(w, h);
      if (!out) return fail(out.error());
      const std::size_t n = std::size_t{w} * 2, s = std::size_t{xs} * 2;
      const BlockCounts c = w < 16 ? offset_stream(src.data(), out->bytes(), n, h, s, ys)
                                   : offset_rows(src.data(), out->bytes(), n, h, s, ys);
      record(c);
      return luma16_image(std::move(*out));
    }
  }

  const auto b = native_copy_layout(image.variant(), mode);
  if (!b) return fail(refusal("Offset"));
  if (w == 0 || h == 0) {
    if (!src.empty()) return fail(refusal("Offset"));
    return unchanged(image);
  }
  const std::uint64_t n = std::uint64_t{w} * *b;
  const auto total = mul64(n, h);
  if (!total || src.size() < *total || *total < L) return fail(refusal("Offset"));
  auto out = raster::zeroed_bytes(*total);
  if (!out) return fail(out.error());
  const std::size_t s = std::size_t{xs} * *b;
  const BlockCounts c = n >= L ? offset_rows(src.data(), out->data(), n, h, s, ys)
                               : offset_stream(src.data(), out->data(), n, h, s, ys);
  auto img = byte_result(image.variant(), w, h, std::move(*out), *b, false);
  if (!img) return fail(refusal("Offset"));
  record(c);
  return img;
}

namespace {

// At least one vector step of whole pixels, or nothing at all.
bool offset_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  if (has_vectorized_luma16_offset(image, mode)) return true;
  const auto cl = native_copy_layout(image.variant(), mode);
  if (!cl) return false;
  if (image.width() == 0 || image.height() == 0) return image_byte_length(image) == 0;
  const auto row = mul32(image.width(), *cl);
  const auto n = row ? mul32(*row, image.height()) : std::nullopt;
  return n && *n >= 16;
}

bool offset_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText& mode) {
  if (s.kind == 4 && is_luma16_mode(mode)) return true;
  const auto cl = shape_native_copy_channels(s.kind, mode);
  if (!cl) return false;
  if (s.empty()) return true;
  const auto row = mul32(s.width, *cl);
  const auto n = row ? mul32(*row, s.height) : std::nullopt;
  return n && *n >= 16;
}

constexpr SimdOp ROWS[] = {
    {OpKind::Offset, simd_offset, offset_image_rule, offset_shape_rule},
};

}  // namespace

std::span<const SimdOp> offset_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
