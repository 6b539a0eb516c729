/*
 * Byte-level helpers on 16-byte vectors that copy a run, fill it with a repeated pixel and supply
 * the shuffle that reverses pixels, together with the wrapping of finished buffers as images. The
 * copy and the fill return their block counts instead of recording them, so a caller may add up
 * several rows and hand the sum to record_block_counts. For 16-bit grey, luma16_output allocates,
 * the caller writes through bytes(), and luma16_image consumes the result.
 */
#include "quarne/compute/pool_simd/geometry_frame.h"

#include <cstring>
#include <hwy/highway.h>

#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;

namespace {
using D8 = hn::Full128<std::uint8_t>;
constexpr std::size_t L = 16;
}  // namespace

BlockCounts copy_blocks(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const D8 d;
  std::size_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(hn::LoadU(d, src + i), d, dst + i);
  if (i < n) std::memcpy(dst + i, src + i, n - i);
  // For n = 40 the loop copies 32 bytes and memcpy the last 8, yet the counts are {3, 8}: the
  // partial block counts both as a block and as a tail.
  return {(n + L - 1) / L, n % L};
}

std::array<std::uint8_t, 4> fill_pattern(std::uint32_t fill, std::uint8_t channels) {
  const auto b = [&](int k) { return static_cast<std::uint8_t>(fill >> (8 * k)); };
  switch (channels) {
    case 1: return {b(0), 0, 0, 0};
    case 2: return {b(0), b(3), 0, 0};
    case 3: return {b(0), b(1), b(2), 0};
    default: return {b(0), b(1), b(2), b(3)};
  }
}

std::optional<BlockCounts> native_fill_row(std::span<std::uint8_t> run, std::uint32_t fill,
                                           std::uint8_t channels) {
  if (channels < 1 || channels > 4) return std::nullopt;
  const auto pattern = fill_pattern(fill, channels);
  // 48 bytes hold a whole number of pixels of every size, so the block that
  // starts at byte 16k is block k mod 3 of this run of three.
  alignas(16) std::uint8_t blocks[3 * L];
  for (std::size_t k = 0; k < sizeof blocks; ++k) blocks[k] = pattern[k % channels];
  const D8 d;
  const std::size_t m = run.size();
  std::size_t i = 0;
  // i is a multiple of 16, so i % 48 is 0, 16 or 32 and the load stays aligned. At i = 64 it is
  // 16, where a three-byte pattern goes on with its second byte, as 64 mod 3 = 1.
  for (; i + L <= m; i += L) hn::StoreU(hn::Load(d, blocks + i % (3 * L)), d, run.data() + i);
  if (i < m) std::memcpy(run.data() + i, blocks + i % (3 * L), m - i);
  return BlockCounts{(m + L - 1) / L, m % L};
}

namespace {
struct ReverseTables {
  alignas(16) std::uint8_t index[5][L];
};
constexpr ReverseTables make_reverse_tables() {
  ReverseTables t{};
  // Lane j belongs to pixel j / b and reads from pixel 15 / b − j / b: for b = 4, lane 5 reads
  // byte (3 − 1) × 4 + 1 = 9.
  for (int b = 1; b <= 4; ++b)
    for (int j = 0; j < 16; ++j) t.index[b][j] = static_cast<std::uint8_t>((15 / b - j / b) * b + j % b);
  return t;
}
constexpr ReverseTables REVERSE_TABLES = make_reverse_tables();
}  // namespace

const std::uint8_t* reverse_pixel_index(std::uint8_t bytes_per_pixel) {
  return REVERSE_TABLES.index[bytes_per_pixel];
}

void record_block_counts(const BlockCounts& c) {
  record_pipeline_operation_vector_blocks(c.blocks);
  record_pipeline_operation_scalar_tail(c.tail);
}

Result<raster::DynamicImage> byte_result(raster::DynamicVariant source, std::uint32_t width,
                                         std::uint32_t height, raster::ByteSamples bytes,
                                         std::uint8_t channels, bool allow_empty) {
  auto img = image_utils::raw_bytes_to_image_with_empty(width, height, std::move(bytes), channels,
                                                        allow_empty);
  if (!img) return fail(img.error());
  return image::preserve_mode(source, std::move(*img));
}

Result<Luma16Output> luma16_output(std::uint32_t width, std::uint32_t height) {
  const auto n = raster::sample_count_for<std::uint16_t>(width, height, 1);
  if (!n) return fail(raster::allocation_error(std::uint64_t{width} * height * 2));
  auto samples = raster::zeroed_samples<std::uint16_t>(*n);
  if (!samples) return fail(samples.error());
  return Luma16Output{width, height, std::move(*samples)};
}

// from_raw is dereferenced unchecked, so width, height and the number of samples must still be as
// luma16_output set them.
raster::DynamicImage luma16_image(Luma16Output&& out) {
  // The sample count is width × height by construction.
  return raster::DynamicImage(
      *raster::Luma16Buffer::from_raw(out.width, out.height, std::move(out.samples)));
}

}  // namespace quarne::compute::pool_simd
