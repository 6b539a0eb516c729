/*
 * Reverses the row order of an image (Flip) or the pixel order within its rows (Mirror), and
 * offers both as table entries with their support rules. Each runner tries the 8-bit copy layouts
 * first and the 16-bit grey layout second, and refuses when neither takes the image. Mirrored rows
 * go through mirror_native_row, which checks the lengths before mirror_row works on raw pointers.
 * Block counts add up row by row, and finish records them only for a result that succeeded.
 */
#include "quarne/compute/pool_simd/flip.h"

#include <array>
#include <cstring>
#include <hwy/highway.h>

#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using raster::DynamicImage;

namespace {

using D8 = hn::Full128<std::uint8_t>;
// Bytes in one vector; every table and stride below is built on it.
constexpr std::size_t L = 16;

// The pixels of one vector in reverse order, B bytes a pixel (B = 1, 2, 4).
template <int B>
hn::Vec128<std::uint8_t> reverse_pixels(hn::Vec128<std::uint8_t> v) {
  const D8 d;
  return hn::TableLookupBytes(v, hn::Load(d, reverse_pixel_index(B)));
}

// Byte tables of a reversed unit of sixteen 3-byte pixels: output vector j
// takes from source vector k the lanes of table [j][k] (0x80: none).
struct Rgb16Tables {
  alignas(16) std::uint8_t index[3][3][L];
};
// For each output byte q of a 48-byte unit, finds the source byte: the pixel index is mirrored (15
// - q / 3) while the channel q % 3 stays. For q = 17, pixel 5 and channel 2 give source byte 3 ×
// 10 + 2 = 32, so table [1][2] holds 0 at lane 1 and tables [1][0] and [1][1] hold 0x80 there.
constexpr Rgb16Tables make_rgb_tables() {
  Rgb16Tables t{};
  for (int q = 0; q < 48; ++q) {
    const int from = 3 * (15 - q / 3) + q % 3;
    for (int k = 0; k < 3; ++k) t.index[q / 16][k][q % 16] = from / 16 == k ? from % 16 : 0x80;
  }
  return t;
}
constexpr Rgb16Tables RGB_TABLES = make_rgb_tables();

// 48 bytes of sixteen 3-byte pixels, pixel order reversed.
void reverse_rgb_unit(const std::uint8_t* src, std::uint8_t* dst) {
  const D8 d;
  const hn::Vec128<std::uint8_t> s[3] = {hn::LoadU(d, src), hn::LoadU(d, src + L),
                                         hn::LoadU(d, src + 2 * L)};
  for (int j = 0; j < 3; ++j) {
    auto v = hn::Zero(d);
    // Each output lane has its source in exactly one of the three vectors. The other two lookups
    // give 0 in that lane, so OR joins them without mixing bytes.
    for (int k = 0; k < 3; ++k)
      v = hn::Or(v, hn::TableLookupBytesOr0(s[k], hn::Load(d, RGB_TABLES.index[j][k])));
    hn::StoreU(v, d, dst + j * L);
  }
}

template <int B>
BlockCounts mirror_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w) {
  const D8 d;
  // Three-byte pixels do not divide a 16-byte vector evenly, so B = 3 works on 16 pixels in 48
  // bytes, the smallest size that is whole in both. For the other sizes one vector is a unit, such
  // as 4 pixels for B = 4.
  constexpr std::uint32_t P = B == 3 ? 16 : L / B;  // pixels a vector (a unit for B = 3)
  constexpr std::size_t U = P * B;                  // bytes a vector or unit
  constexpr Counter STEP = B == 3 ? 3 : 1;          // vector blocks a unit
  const std::uint32_t n = w / P, r = w % P;
  auto reverse_unit = [&](const std::uint8_t* s, std::uint8_t* o) {
    if constexpr (B == 3) {
      reverse_rgb_unit(s, o);
    } else {
      hn::StoreU(reverse_pixels<B>(hn::LoadU(d, s)), d, o);
    }
  };
  // Source units are taken from the row's end while output units go forward. With w = 10 and B =
  // 4, pixels 6..9 land at 0..3 and pixels 2..5 at 4..7, which leaves source pixels 0 and 1. As k
  // + 1 is at most n, the subtraction never wraps below r.
  for (std::uint32_t k = 0; k < n; ++k)
    reverse_unit(src + std::size_t{w - (k + 1) * P} * B, dst + std::size_t{k} * P * B);
  BlockCounts c{Counter{n} * STEP, r};
  if (r > 0) {
    // Source pixels 0..r-1 at the end of a zeroed unit; reversed, they lead it.
    alignas(16) std::uint8_t in[U] = {}, out[U];
    // Going through the scratch unit keeps reads and writes inside rows shorter than a unit. For r
    // = 2 and B = 4, 8 bytes go to in + 8; after the reversal out starts with pixel 1, then pixel
    // 0, and only those 8 bytes reach the row's end.
    std::memcpy(in + U - std::size_t{r} * B, src, std::size_t{r} * B);
    reverse_unit(in, out);
    std::memcpy(dst + std::size_t{w - r} * B, out, std::size_t{r} * B);
    // The scratch unit is vector work too, so it adds its blocks on top of the leftover pixels
    // already noted in c.
    c.blocks += STEP;
  }
  return c;
}

// An 8-bit layout flipped by the storage's own row flip; counts 0.
std::optional<Result<DynamicImage>> native_flip_rows(const DynamicImage& image, std::uint8_t b) {
  // An empty optional means the byte length does not fit this layout, so the caller may try
  // another path. A failed flip comes back as a filled optional holding the error, which ends the
  // operation.
  const std::uint64_t row = std::uint64_t{image.width()} * b;
  const auto total = mul64(row, image.height());
  if (!total || image_byte_length(image) != *total) return std::nullopt;
  auto flipped = image.flipv();
  if (!flipped) return Result<DynamicImage>(fail(flipped.error()));
  return image::preserve_mode(image.variant(), std::move(*flipped));
}

// The 16-bit grey path: row(src_row, dst_row) builds each output row of 2w bytes.
template <class Row>
std::optional<Result<DynamicImage>> luma16_rows(const DynamicImage& image, const ModeText& mode,
                                                BlockCounts& counts, Row row) {
  // An empty optional means the image is not a filled 16-bit grey one; a failed allocation is
  // returned as an error inside the optional. The callback gets the whole source, not one row,
  // because Flip reads a different row from the one it writes.
  const std::uint32_t w = image.width(), h = image.height();
  if (w == 0 || h == 0 || !has_valid_luma16_copy_bytes(image, mode)) return std::nullopt;
  auto out = luma16_output(w, h);
  if (!out) return Result<DynamicImage>(fail(out.error()));
  const std::size_t stride = std::size_t{w} * 2;
  const std::uint8_t* src = image.as_bytes().data();
  for (std::uint32_t y = 0; y < h; ++y)
    counts += row(std::span(src, std::size_t{h} * stride), y,
                  std::span(out->bytes() + y * stride, stride));
  return Result<DynamicImage>(luma16_image(std::move(*out)));
}

// An error passes through untouched, so a failed operation leaves no block counts or path behind.
Result<DynamicImage> finish(Result<DynamicImage> r, const BlockCounts& c) {
  if (!r) return r;
  record_block_counts(c);
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  return r;
}

}  // namespace

std::optional<BlockCounts> mirror_native_row(std::span<const std::uint8_t> src,
                                             std::span<std::uint8_t> dst, std::uint32_t width,
                                             std::uint8_t bytes_per_pixel) {
  const std::uint64_t n = std::uint64_t{width} * bytes_per_pixel;
  // mirror_row trusts its pointers, so both spans must hold exactly width × bytes_per_pixel bytes.
  // The product is formed in 64 bits and cannot wrap.
  if (bytes_per_pixel < 1 || bytes_per_pixel > 4 || src.size() != n || dst.size() != n)
    return std::nullopt;
  switch (bytes_per_pixel) {
    case 1: return mirror_row<1>(src.data(), dst.data(), width);
    case 2: return mirror_row<2>(src.data(), dst.data(), width);
    case 3: return mirror_row<3>(src.data(), dst.data(), width);
    default: return mirror_row<4>(src.data(), dst.data(), width);
  }
}

// The 8-bit path reports empty counts because the storage does the flipping. If that path declines
// the length, control falls to the 16-bit grey path, which runs its own tests.
Result<DynamicImage> simd_flip(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  if (const auto b = native_copy_layout(image.variant(), mode))
    if (auto r = native_flip_rows(image, *b)) return finish(std::move(*r), {});
  BlockCounts c;
  const std::uint32_t h = image.height();
  auto r = luma16_rows(image, mode, c, [h](std::span<const std::uint8_t> src, std::uint32_t y,
                                           std::span<std::uint8_t> dst) {
    // Here dst.size() is the row stride. For h = 3, output rows 0, 1 and 2 read source rows 2, 1
    // and 0.
    return copy_blocks(src.data() + std::size_t{h - 1 - y} * dst.size(), dst.data(), dst.size());
  });
  if (!r) return fail(refusal("Flip"));
  return finish(std::move(*r), c);
}

Result<DynamicImage> simd_mirror(const DynamicImage& image, const PipelineOp&,
                                 const ModeText& mode) {
  const std::uint32_t w = image.width(), h = image.height();
  if (const auto b = native_copy_layout(image.variant(), mode)) {
    const std::uint64_t row = std::uint64_t{w} * *b;
    const auto total = mul64(row, h);
    const auto src = image.as_bytes();
    // A buffer longer than the pixels need is accepted, and only its first total bytes are read.
    // The checked product comes first, since the row offsets y * row depend on it not overflowing.
    if (total && src.size() >= *total) {
      auto out = raster::zeroed_bytes(*total);
      if (!out) return fail(out.error());
      BlockCounts c;
      bool refused = false;
      for (std::uint32_t y = 0; y < h && !refused; ++y) {
        const auto rc = mirror_native_row(src.subspan(y * row, row),
                                          std::span(out->data() + y * row, row), w, *b);
        if (rc) c += *rc;
        // A refused row stops the loop and drops the partly written output; the 16-bit grey path
        // is then tried.
        refused = !rc;
      }
      if (!refused) return finish(byte_result(image.variant(), w, h, std::move(*out), *b, true), c);
    }
  }
  BlockCounts c;
  auto r = luma16_rows(image, mode, c, [w](std::span<const std::uint8_t> src, std::uint32_t y,
                                           std::span<std::uint8_t> dst) {
    // The optional always holds a value here: luma16_rows passes a destination of 2w bytes, the
    // source slice has the same length, and 2 is an accepted pixel size.
    return *mirror_native_row(src.subspan(y * dst.size(), dst.size()), dst, w, 2);
  });
  if (!r) return fail(refusal("Mirror"));
  return finish(std::move(*r), c);
}

namespace {

bool luma16_copy(const DynamicImage& image, const ModeText& mode) {
  return image.width() != 0 && image.height() != 0 && has_valid_luma16_copy_bytes(image, mode);
}

bool luma16_shape(const SimdShape& s, const ModeText& mode) {
  return s.kind == 4 && is_luma16_mode(mode) && !s.empty();
}

bool flip_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  // The grey test counts only when there is no 8-bit copy layout, so an 8-bit image with a wrong
  // length is not given a second chance.
  const auto cl = native_copy_layout(image.variant(), mode);
  return (cl && filled32(image, *cl)) || (!cl && luma16_copy(image, mode));
}

bool flip_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText& mode) {
  const auto cl = shape_native_copy_channels(s.kind, mode);
  return (cl && !s.empty() && product32(s, *cl)) || (!cl && luma16_shape(s, mode));
}

bool mirror_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  // For 8-bit layouts only the sides are tested here; simd_mirror compares the byte length itself.
  if (native_copy_layout(image.variant(), mode)) return image.width() != 0 && image.height() != 0;
  return luma16_copy(image, mode);
}

bool mirror_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText& mode) {
  return shape_native_copy_channels(s.kind, mode) ? !s.empty() : luma16_shape(s, mode);
}

// The image rule answers for a real image and the shape rule for a size and kind alone. Both
// operations keep width and height, and neither entry sets a later shape.
constexpr SimdOp ROWS[] = {
    {OpKind::Flip, simd_flip, flip_image_rule, flip_shape_rule},
    {OpKind::Mirror, simd_mirror, mirror_image_rule, mirror_shape_rule},
};

}  // namespace

std::span<const SimdOp> flip_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
