/*
 * Reorders whole pixels of 1 to 4 bytes by first reducing each method to three flags: swapped
 * axes, columns from the right, rows from the bottom. When the axes stay, rows are mirrored or
 * copied one by one; when they swap, the output goes through a four-row scratch, straight to
 * tiles, or through a byte gather if a side is shorter than a tile. The scratch and direct paths
 * share one row kernel and differ in where its rows land. That kernel checks no bounds, so the
 * public entry points compare sizes and buffer lengths before reaching it. An empty optional
 * travels up as a refusal, which the adapter at the end turns into an error.
 */
#include "quarne/compute/pool_simd/transpose.h"

#include <algorithm>
#include <cstring>
#include <hwy/highway.h>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/geometry/transpose_kernels.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_simd/flip.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
namespace g = pool_cpu::geometry;
using raster::DynamicImage;

namespace {

using D8 = hn::Full128<std::uint8_t>;
using V8 = hn::Vec128<std::uint8_t>;
// Bytes in one vector; tile sides and gather steps are derived from it.
constexpr std::size_t L = 16;

// Cache blocks: bands of 32 output rows (64 for 1-byte pixels, so that a band
// reads whole 64-byte lines of each source row) by strips of 32 source rows.
constexpr std::uint32_t BLOCK = 32;

// Bounds on the image's size in bytes, the lower ones exclusive and the upper inclusive. A 512 ×
// 512 image of 4-byte pixels is exactly 1,048,576 bytes and so stays on the direct tile path.
constexpr std::uint64_t GROUPED_A_MIN = 1'048'576, GROUPED_B_MIN = 2'097'152;
constexpr std::uint64_t GROUPED_MAX = 8'388'608;

// The flags combine freely. ROTATE_90 is swap with right, so for a source 3 wide and 2 high,
// output row 0 is source column 2 read from the top.
struct Method {
  bool swap = false;    // output is h × w
  bool right = false;   // output rows read source columns from the right
  bool bottom = false;  // output positions read source rows from the bottom
};

// An unknown number gives none, which the callers test before they allocate any output.
std::optional<Method> method_of(std::uint8_t m) {
  switch (m) {
    case g::FLIP_LEFT_RIGHT: return Method{false, true, false};
    case g::FLIP_TOP_BOTTOM: return Method{false, false, true};
    case g::ROTATE_90: return Method{true, true, false};
    case g::ROTATE_180: return Method{false, true, true};
    case g::ROTATE_270: return Method{true, false, true};
    case g::TRANSPOSE: return Method{true, false, false};
    case g::TRANSVERSE: return Method{true, true, true};
    default: return std::nullopt;
  }
}

// One T × T tile of B-byte pixels: T rows of one vector each. 3-byte pixels
// are widened to 4-byte lanes on load and narrowed to 12 bytes on store.
template <int B>
struct Tile {
  // Pixels along a tile side. 3-byte pixels travel in 4-byte lanes, so only four fit in a vector,
  // not five.
  static constexpr std::uint32_t T = B == 3 ? 4 : L / B;
  using Lane = std::conditional_t<B == 1, std::uint8_t,
                                  std::conditional_t<B == 2, std::uint16_t, std::uint32_t>>;

  // For 3-byte pixels exactly 12 bytes are read, as 8 and then 4, so the last tile of the image
  // does not read past the buffer. An index of 0x80 yields a zero byte, which fills the fourth
  // byte of each lane.
  static V8 load(const std::uint8_t* p) {
    const D8 d;
    if constexpr (B == 3) {
      alignas(16) static constexpr std::uint8_t WIDEN[L] = {0, 1, 2, 0x80, 3, 4,  5,  0x80,
                                                            6, 7, 8, 0x80, 9, 10, 11, 0x80};
      const hn::Full64<std::uint8_t> dh;
      const hn::Full32<std::uint8_t> dq;
      const auto v = hn::Combine(d, hn::ZeroExtendVector(dh, hn::LoadU(dq, p + 8)), hn::LoadU(dh, p));
      return hn::TableLookupBytesOr0(v, hn::Load(d, WIDEN));
    } else {
      return hn::LoadU(d, p);
    }
  }

  // For 3-byte pixels exactly 12 bytes are written. A full 16-byte store would run into the next
  // row, or past the end of the buffer on the last one. The four trailing zero indices of NARROW
  // only fill the vector; their bytes are not stored.
  static void store(V8 v, std::uint8_t* p) {
    const D8 d;
    if constexpr (B == 3) {
      alignas(16) static constexpr std::uint8_t NARROW[L] = {0, 1, 2,  4,  5,  6,  8, 9,
                                                             10, 12, 13, 14, 0, 0, 0, 0};
      const hn::Full64<std::uint8_t> dh;
      const hn::Full32<std::uint8_t> dq;
      const auto n = hn::TableLookupBytes(v, hn::Load(d, NARROW));
      hn::StoreU(hn::LowerHalf(dh, n), dh, p);
      hn::StoreU(hn::LowerHalf(dq, hn::UpperHalf(dh, n)), dq, p + 8);
    } else {
      hn::StoreU(v, d, p);
    }
  }

  // Lane i of row j becomes lane j of row i: log2(T) perfect shuffles, each
  // interleaving row i with row i + T/2 into rows 2i and 2i + 1.
  static void transpose(V8* v) {
    const D8 d;
    const hn::Full128<Lane> dl;
    // With T = 4 and rows a, b, c, d, the first pass puts a0 c0 a1 c1 in row 0 and b0 d0 b1 d1 in
    // row 2; the second interleaves those two into a0 b0 c0 d0. The value of span only counts the
    // passes: 2 for T = 4, 4 for T = 16.
    for (std::uint32_t span = 1; span < T; span *= 2) {
      // Results go to a second array because rows 2i and 2i + 1 would overwrite inputs that later
      // steps still read.
      V8 next[T];
      for (std::uint32_t i = 0; i < T / 2; ++i) {
        const auto a = hn::BitCast(dl, v[i]), b = hn::BitCast(dl, v[i + T / 2]);
        next[2 * i] = hn::BitCast(d, hn::InterleaveLower(dl, a, b));
        next[2 * i + 1] = hn::BitCast(d, hn::InterleaveUpper(dl, a, b));
      }
      std::copy(next, next + T, v);
    }
  }

  // Pixel order reversed (3-byte pixels are in their 4-byte lanes here).
  static V8 reverse(V8 v) {
    const D8 d;
    // The index follows the lane width, not B, so this must run after load has widened the pixels
    // and before store narrows them.
    return hn::TableLookupBytes(v, hn::Load(d, reverse_pixel_index(sizeof(Lane))));
  }
};

// Output rows f .. f+n-1 of an axis swap into run (h × B bytes a row). Output
// row o reads source column o (w-1-o from the right); output position p
// reads source row p (h-1-p from the bottom).
template <int B>
void transpose_native_row_group(const std::uint8_t* src, std::uint8_t* run, std::uint32_t w,
                                std::uint32_t h, std::uint32_t f, std::uint32_t n, bool right,
                                bool bottom) {
  using K = Tile<B>;
  constexpr std::uint32_t T = K::T;
  const std::size_t sstride = std::size_t{w} * B, ostride = std::size_t{h} * B;
  // Whole tiles cover the first hv positions and the first groups * T rows. With 4-byte pixels, h
  // = 37 and n = 32 this gives hv = 36 and 8 groups, leaving one position in each row to the pixel
  // loop below.
  const std::uint32_t hv = h / T * T, groups = n / T;
  // Takes an output row counted from the start of the band; f + o must stay below w, or the
  // unsigned subtraction wraps.
  auto column = [&](std::uint32_t o) { return right ? w - 1 - (f + o) : f + o; };
  // The band's bytes of one source row: each row is its own page, which the
  // hardware prefetchers do not follow, so the next strip is asked for ahead.
  const std::size_t band_first = std::size_t{right ? w - f - n : f} * B, band_bytes = std::size_t{n} * B;
  // All groups of the band work through one strip before the next begins, so the source lines
  // fetched for the first group can serve the others. BLOCK and hv are both multiples of T, so a
  // strip holds only whole tiles.
  for (std::uint32_t s0 = 0; s0 < hv; s0 += BLOCK) {
    const std::uint32_t s1 = std::min(s0 + BLOCK, hv);
    // In the last strip s1 equals hv and nothing is prefetched.
    for (std::uint32_t p = s1; p < std::min(s1 + BLOCK, hv); ++p) {
      const std::uint8_t* row = src + std::size_t{bottom ? h - 1 - p : p} * sstride + band_first;
      for (std::size_t k = 0; k < band_bytes; k += 64) __builtin_prefetch(row + k);
    }
    for (std::uint32_t gi = 0; gi < groups; ++gi) {
      const std::uint32_t o0 = gi * T;
      // The group's T columns, read left to right.
      const std::uint32_t c0 = right ? column(o0 + T - 1) : column(o0);
      for (std::uint32_t p0 = s0; p0 < s1; p0 += T) {
        // The tile's topmost source row. Rows are loaded downwards even when reading from the
        // bottom: with h = 10, T = 4 and p0 = 0, rows 6 to 9 are loaded, and reversing each vector
        // gives positions 0 to 3 as rows 9 to 6.
        const std::uint32_t y0 = bottom ? h - p0 - T : p0;
        V8 v[T];
        for (std::uint32_t i = 0; i < T; ++i)
          v[i] = K::load(src + (y0 + i) * sstride + std::size_t{c0} * B);
        K::transpose(v);
        for (std::uint32_t j = 0; j < T; ++j) {
          // After the transpose, v[j] holds source column c0 + j. From the right the leftmost
          // column belongs to the last row of the group: with w = 8, f = 0 and T = 4, c0 is 4, and
          // column 4 goes to output row 3.
          const std::uint32_t o = right ? o0 + T - 1 - j : o0 + j;
          K::store(bottom ? K::reverse(v[j]) : v[j], run + o * ostride + std::size_t{p0} * B);
        }
      }
    }
  }
  // The positions past the last whole tile, and the rows after the last group.
  for (std::uint32_t o = 0; o < n; ++o) {
    const std::size_t c = column(o);
    for (std::uint32_t p = o < groups * T ? hv : 0; p < h; ++p) {
      const std::size_t y = bottom ? h - 1 - p : p;
      std::memcpy(run + o * ostride + std::size_t{p} * B, src + y * sstride + c * B, B);
    }
  }
}

// Turns the run-time pixel size into a template argument. Any size other than 1 to 3 is treated as
// 4, so b must already be limited to 1..4.
void row_group(std::uint8_t b, const std::uint8_t* src, std::uint8_t* run, std::uint32_t w,
               std::uint32_t h, std::uint32_t f, std::uint32_t n, const Method& m) {
  switch (b) {
    case 1: return transpose_native_row_group<1>(src, run, w, h, f, n, m.right, m.bottom);
    case 2: return transpose_native_row_group<2>(src, run, w, h, f, n, m.right, m.bottom);
    case 3: return transpose_native_row_group<3>(src, run, w, h, f, n, m.right, m.bottom);
    default: return transpose_native_row_group<4>(src, run, w, h, f, n, m.right, m.bottom);
  }
}

// Must agree with Tile<B>::T, since both the path choice and the counts rely on it.
std::uint32_t tile_side(std::uint8_t b) { return b == 3 ? 4 : static_cast<std::uint32_t>(L / b); }

// The counts of the tiled and grouped paths: one block per tile row, the
// bytes outside whole tiles as tail.
BlockCounts tile_counts(std::uint32_t w, std::uint32_t h, std::uint8_t b) {
  // For a 10 × 10 image of 4-byte pixels there are 2 × 2 tiles, giving 16 blocks and 400 - 256 =
  // 144 tail bytes.
  const std::uint64_t t = tile_side(b), tiles = std::uint64_t{w / t} * (h / t);
  return {tiles * t, std::uint64_t{w} * h * b - tiles * t * t * b};
}

void transpose_native_tiled(std::uint8_t b, const std::uint8_t* src, std::uint8_t* dst,
                            std::uint32_t w, std::uint32_t h, const Method& m) {
  const std::size_t ostride = std::size_t{h} * b;
  const std::uint32_t band = b == 1 ? 2 * BLOCK : BLOCK;
  // There are w output rows, so the bands step over w; the last may be narrower than a full band.
  for (std::uint32_t f = 0; f < w; f += band)
    row_group(b, src, dst + f * ostride, w, h, f, std::min(band, w - f), m);
}

// Four output rows at a time through a scratch, copied on in whole rows.
Result<void> transpose_grouped(std::uint8_t b, const std::uint8_t* src, std::uint8_t* dst,
                               std::uint32_t w, std::uint32_t h, const Method& m) {
  const std::size_t ostride = std::size_t{h} * b;
  auto scratch = raster::zeroed_bytes(4 * ostride);
  if (!scratch) return fail(scratch.error());
  record_pipeline_allocation(4 * ostride);
  for (std::uint32_t f = 0; f < w; f += 4) {
    // The last group may have 1 to 3 rows. Only n rows are copied on, so rows left in the scratch
    // by the group before never reach dst.
    const std::uint32_t n = std::min(4u, w - f);
    row_group(b, src, scratch->data(), w, h, f, n, m);
    copy_blocks(scratch->data(), dst + f * ostride, n * ostride);
  }
  return {};
}

// Both sides must be multiples of 4, the tile side of these pixel sizes, so each group is one full
// row of tiles with no leftover pixels.
bool grouped_a(std::uint8_t b, std::uint32_t w, std::uint32_t h, std::uint64_t s) {
  return (b == 3 || b == 4) && w % 4 == 0 && h % 4 == 0 && s > GROUPED_A_MIN && s <= GROUPED_MAX;
}

// Takes 4-byte images with at least one side that is not a multiple of 4, within a 4 to 1 aspect
// ratio. An image of 1001 × 700 qualifies with 2,802,800 bytes. The 4ull keeps the product in 64
// bits.
bool grouped_b(std::uint8_t b, std::uint32_t w, std::uint32_t h, std::uint64_t s) {
  return b == 4 && (w % 4 != 0 || h % 4 != 0) && h >= 256 && h <= 2048 && w >= 256 &&
         s > GROUPED_B_MIN && s <= GROUPED_MAX && std::max(w, h) <= 4ull * std::min(w, h);
}

// Fills dst (w × h × b bytes) with the method's output; none when a row is refused.
Result<std::optional<BlockCounts>> transpose_into(std::span<const std::uint8_t> src,
                                                  std::uint8_t* dst, std::uint32_t w,
                                                  std::uint32_t h, std::uint8_t b,
                                                  const Method& m) {
  const std::uint64_t s = std::uint64_t{w} * h * b;
  const std::size_t row = std::size_t{w} * b;
  BlockCounts c;
  if (!m.swap) {
    for (std::uint32_t r = 0; r < h; ++r) {
      const auto from = src.subspan((m.bottom ? h - 1 - r : r) * row, row);
      const std::span to(dst + r * row, row);
      if (m.right) {
        const auto rc = mirror_native_row(from, to, w, b);
        // Rows already written stay in dst, so the caller has to drop the buffer on a refusal.
        if (!rc) return std::optional<BlockCounts>();
        c += *rc;
      } else {
        c += copy_blocks(from.data(), to.data(), row);
      }
    }
    return std::optional(c);
  }
  if (grouped_a(b, w, h, s) || grouped_b(b, w, h, s)) {
    if (auto r = transpose_grouped(b, src.data(), dst, w, h, m); !r) return fail(r.error());
    return std::optional(tile_counts(w, h, b));
  }
  const std::uint32_t t = tile_side(b);
  // Below one tile side in either direction no whole tile fits, and the gather takes over.
  if (w >= t && h >= t) {
    transpose_native_tiled(b, src.data(), dst, w, h, m);
    return std::optional(tile_counts(w, h, b));
  }
  // Every row's answer is looked at: a refused row fails the whole transpose
  // rather than leaving zeros behind.
  const std::size_t orow = std::size_t{h} * b;
  for (std::uint32_t r = 0; r < w; ++r) {
    const auto rc = transpose_gathered_row(src, std::span(dst + r * orow, orow), row, h, b,
                                           m.right ? w - 1 - r : r, m.bottom);
    if (!rc) return std::optional<BlockCounts>();
    c += *rc;
  }
  return std::optional(c);
}

}  // namespace

std::optional<BlockCounts> transpose_gathered_row(std::span<const std::uint8_t> src,
                                                  std::span<std::uint8_t> dst,
                                                  std::size_t source_stride, std::uint32_t height,
                                                  std::uint8_t bytes_per_pixel, std::uint32_t col,
                                                  bool bottom_to_top) {
  const std::size_t b = bytes_per_pixel, n = std::size_t{height} * b;
  if (dst.size() != n) return std::nullopt;
  // Leaving here for a height of zero also keeps height - 1 below from wrapping.
  if (n == 0) return BlockCounts{};
  // The farthest byte read is that of the last pixel in the bottom row.
  const std::size_t base = std::size_t{col} * b;
  if ((height - 1) * source_stride + base + b > src.size()) return std::nullopt;
  // Output byte k belongs to pixel k / b and is its byte k % b: with 3-byte pixels, byte 7 is byte
  // 1 of pixel 2.
  auto byte = [&](std::size_t k) {
    const std::size_t p = k / b;
    return src[(bottom_to_top ? height - 1 - p : p) * source_stride + base + k % b];
  };
  const D8 d;
  std::size_t k = 0;
  for (; k + L <= n; k += L) {
    alignas(16) std::uint8_t block[L];
    for (std::size_t j = 0; j < L; ++j) block[j] = byte(k + j);
    hn::StoreU(hn::Load(d, block), d, dst.data() + k);
  }
  for (; k < n; ++k) dst[k] = byte(k);
  return BlockCounts{n / L, n % L};
}

Result<std::optional<TransposedBytes>> native_transpose_bytes(std::span<const std::uint8_t> src,
                                                              std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint8_t bytes_per_pixel,
                                                              std::uint8_t method) {
  const auto m = method_of(method);
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // The pixel limit is tested before the product with the pixel size, which is therefore only
  // formed for a count within the limit.
  if (!m || bytes_per_pixel < 1 || bytes_per_pixel > 4 || pixels > MAX_PIXELS ||
      src.size() < pixels * bytes_per_pixel)
    return std::optional<TransposedBytes>();
  const std::size_t s = pixels * bytes_per_pixel;
  auto out = raster::zeroed_bytes(s);
  if (!out) return fail(out.error());
  record_pipeline_allocation(s);
  auto c = transpose_into(src, out->data(), width, height, bytes_per_pixel, *m);
  if (!c) return fail(c.error());
  if (!*c) return std::optional<TransposedBytes>();
  TransposedBytes r{std::move(*out), m->swap ? height : width, m->swap ? width : height, **c};
  return std::optional(std::move(r));
}

Result<std::optional<TransposedImage>> native_transpose(const DynamicImage& image,
                                                        const ModeText& mode, std::uint8_t method) {
  const std::uint32_t w = image.width(), h = image.height();
  const auto src = image.as_bytes();
  // 8-bit layouts finish inside this branch; only 16-bit grey can be served by the code after it.
  if (const auto b = native_copy_layout(image.variant(), mode)) {
    auto t = native_transpose_bytes(src, w, h, *b, method);
    if (!t) return fail(t.error());
    if (!*t) return std::optional<TransposedImage>();
    auto img = byte_result(image.variant(), (*t)->width, (*t)->height, std::move((*t)->bytes), *b,
                           w == 0 || h == 0);
    if (!img) return std::optional<TransposedImage>();
    return std::optional(TransposedImage{std::move(*img), (*t)->counts});
  }
  const auto m = method_of(method);
  // Halving the buffer length compares samples with pixels, without doubling the pixel count.
  if (image.variant() != raster::DynamicVariant::ImageLuma16 || !is_luma16_mode(mode) || !m ||
      std::uint64_t{w} * h > MAX_PIXELS || src.size() / 2 < std::uint64_t{w} * h)
    return std::optional<TransposedImage>();
  auto out = m->swap ? luma16_output(h, w) : luma16_output(w, h);
  if (!out) return fail(out.error());
  record_pipeline_allocation(out->byte_size());
  // Each 16-bit sample moves as one 2-byte pixel, so its byte order is kept.
  auto c = transpose_into(src, out->bytes(), w, h, 2, *m);
  if (!c) return fail(c.error());
  if (!*c) return std::optional<TransposedImage>();
  return std::optional(TransposedImage{luma16_image(std::move(*out)), **c});
}

Result<DynamicImage> simd_transpose(const DynamicImage& image, const PipelineOp& op,
                                    const ModeText& mode) {
  auto o = pool_cpu::ops::expect_op<op::Transpose>(op);
  if (!o) return fail(o.error());
  auto t = native_transpose(image, mode, static_cast<std::uint8_t>((*o)->method));
  if (!t) return fail(t.error());
  if (!*t) return fail(refusal("Transpose"));
  // Counts and path are recorded only once an output exists, so a refused image adds neither.
  record_block_counts((*t)->counts);
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  return std::move((*t)->image);
}

namespace {

// An image without pixels is accepted only in an 8-bit layout whose byte length is zero; empty
// 16-bit grey is declined.
bool transpose_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  const auto cl = native_copy_layout(image.variant(), mode);
  const bool luma16 =
      image.variant() == raster::DynamicVariant::ImageLuma16 && is_luma16_mode(mode);
  if (!cl && !luma16) return false;
  return std::uint64_t{image.width()} * image.height() != 0 ||
         (cl && image_byte_length(image) == 0);
}

// Makes the decision from a shape alone, before there is an image to look at; 16-bit grey again
// needs at least one pixel.
bool transpose_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText& mode) {
  return shape_native_copy_channels(s.kind, mode) ||
         (s.kind == 4 && is_luma16_mode(mode) && s.pixels() != 0);
}

// The quarter turns and the diagonal reflections swap the sides.
std::optional<SimdShape> transpose_after(const SimdShape& s, const PipelineOp& op) {
  // The operation is read as a Transpose without a test, which holds as long as this function is
  // listed only in the row of that kind.
  SimdShape n = s;
  switch (op.get_if<op::Transpose>()->method) {
    case TransposeMethod::Rotate90:
    case TransposeMethod::Rotate270:
    case TransposeMethod::Transpose:
    case TransposeMethod::Transverse: std::swap(n.width, n.height); break;
    default: break;
  }
  return n;
}

constexpr SimdOp ROWS[] = {
    {.kind = OpKind::Transpose,
     .run = simd_transpose,
     .image_rule = transpose_image_rule,
     .shape_rule = transpose_shape_rule,
     .after = transpose_after},
};

}  // namespace

// The span refers to a static array and stays valid for the whole run.
std::span<const SimdOp> transpose_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
