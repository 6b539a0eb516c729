/*
 * Maps 8-bit samples through 256-entry channel tables, either into a new image or in place. The
 * outer functions check the layout, table length and buffer length. native_lut_copy and
 * native_lut_apply then meet in map_rows_with_table, which runs a shared table kernel or falls
 * back to map_row, map_pixels and finally lookup16. Identity tables are caught earlier, so those
 * calls end as a plain clone or as an untouched buffer. Telemetry is recorded once the outcome is
 * certain, so a refusal recorded nothing here. The Eval rules and adapters at the end expose both
 * routes as one operation row.
 */
#include "quarne/compute/pool_simd/point_lut.h"

#include <algorithm>
#include <cstring>
#include <hwy/highway.h>

#include "quarne/compute/pool_cpu/ops/point_kernels.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
namespace {

using D8 = hn::Full128<std::uint8_t>;
using V8 = hn::Vec128<std::uint8_t>;
// Lanes, and so bytes, in one 128-bit vector; a step over C interleaved channels covers L * C
// bytes.
constexpr std::size_t L = 16;

// The sixteen 16-entry slices of one table, loaded once per call.
struct Slices {
  V8 s[16];
  // Leaves the vectors unset. It exists so that arrays of Slices can be declared first and filled
  // one channel at a time.
  Slices() = default;
  // Reads 256 bytes from table, with no alignment needed.
  explicit Slices(const std::uint8_t* table) {
    for (std::size_t j = 0; j < 16; ++j) s[j] = hn::LoadU(D8(), table + 16 * j);
  }
};

// Lane k = table[idx[k]]: every slice swizzled by the low four bits, then
// bit 4 picks between slices 2j and 2j + 1, bit 5 between those pairs, bit 6
// between the quads and bit 7 between the halves.
inline V8 lookup16(V8 idx, const Slices& t) {
  // Example: index 183 is 0xB7, so the low four bits are 7. Bit 7 is set and takes oct(1), bit 6
  // is clear and takes quad(2), bit 5 is set and takes pair(5), and bit 4 is set and takes slice
  // 11. Entry 7 of slice 11 is 11 * 16 + 7 = 183.
  const D8 d;
  // TableLookupBytes defines its result only for indices below 16, so the high bits have to be
  // masked off first.
  const V8 lo = hn::And(idx, hn::Set(d, 0x0F));
  auto sw = [&](std::size_t j) { return hn::TableLookupBytes(t.s[j], lo); };
  const auto b4 = hn::TestBit(idx, hn::Set(d, 0x10));
  const auto b5 = hn::TestBit(idx, hn::Set(d, 0x20));
  const auto b6 = hn::TestBit(idx, hn::Set(d, 0x40));
  const auto b7 = hn::TestBit(idx, hn::Set(d, 0x80));
  // Both arguments of a select are evaluated, so one lookup costs sixteen swizzles and fifteen
  // selects whatever the index values are. There is no branch on the data.
  auto pair = [&](std::size_t j) { return hn::IfThenElse(b4, sw(2 * j + 1), sw(2 * j)); };
  auto quad = [&](std::size_t j) { return hn::IfThenElse(b5, pair(2 * j + 1), pair(2 * j)); };
  auto oct = [&](std::size_t j) { return hn::IfThenElse(b6, quad(2 * j + 1), quad(2 * j)); };
  return hn::IfThenElse(b7, oct(1), oct(0));
}

bool is_identity(const std::uint8_t* table) {
  for (unsigned v = 0; v < 256; ++v)
    if (table[v] != v) return false;
  return true;
}

// Widens c tables to the fixed four-table block that the row mappers take. It needs c of at most 4
// and at least 256 * c bytes in tables, neither of which is checked here.
LutBlock working_block(std::span<const std::uint8_t> tables, unsigned c) {
  LutBlock block{};
  std::memcpy(block.data(), tables.data(), std::size_t{256} * c);
  return block;
}

// Product pinned to the largest 64-bit value on overflow. It serves the block counts, where a
// wrapped number would read as a small one.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? ~std::uint64_t{0} : r;
}

// Sixteen pixels of c channels a step: the channels are split into planes,
// plane j looked up in table j and the planes interleaved back. A short last
// step goes through a zero-filled block of which only the valid bytes return.
template <unsigned C>
void map_pixels(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const LutBlock& tables) {
  // n counts bytes, not pixels, and src must begin at channel 0.
  const D8 d;
  Slices t[C];
  for (unsigned ch = 0; ch < C; ++ch) t[ch] = Slices(tables.data() + 256 * ch);
  // A step loads all of its input before it stores anything, which is what lets src and dst be the
  // same buffer.
  auto step = [&](const std::uint8_t* s, std::uint8_t* o) {
    if constexpr (C == 1) {
      hn::StoreU(lookup16(hn::LoadU(d, s), t[0]), d, o);
    } else if constexpr (C == 2) {
      V8 a, b;
      hn::LoadInterleaved2(d, s, a, b);
      hn::StoreInterleaved2(lookup16(a, t[0]), lookup16(b, t[1]), d, o);
    } else if constexpr (C == 3) {
      V8 a, b, e;
      hn::LoadInterleaved3(d, s, a, b, e);
      hn::StoreInterleaved3(lookup16(a, t[0]), lookup16(b, t[1]), lookup16(e, t[2]), d, o);
    } else {
      V8 a, b, e, f;
      hn::LoadInterleaved4(d, s, a, b, e, f);
      hn::StoreInterleaved4(lookup16(a, t[0]), lookup16(b, t[1]), lookup16(e, t[2]),
                            lookup16(f, t[3]), d, o);
    }
  };
  // STEP is a multiple of C, so each step starts on channel 0 again. With C = 3 and n = 100, the
  // full steps start at 0 and 48, and the last 4 bytes from 96 go through the padded block.
  constexpr std::size_t STEP = L * C;
  std::size_t i = 0;
  for (; i + STEP <= n; i += STEP) step(src + i, dst + i);
  if (i < n) {
    // A step always reads and writes STEP bytes, so running it directly on the remainder would
    // pass the end of both buffers. out needs no initial value because the step fills it.
    alignas(16) std::uint8_t in[STEP] = {}, out[STEP];
    std::memcpy(in, src + i, n - i);
    step(in, out);
    std::memcpy(dst + i, out, n - i);
  }
}

void map_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned c,
             const LutBlock& tables) {
  // The default case also takes any count outside 1 to 3, so callers must have limited c to 1 to 4
  // beforehand.
  switch (c) {
    case 1: return map_pixels<1>(src, dst, n, tables);
    case 2: return map_pixels<2>(src, dst, n, tables);
    case 3: return map_pixels<3>(src, dst, n, tables);
    default: return map_pixels<4>(src, dst, n, tables);
  }
}

}  // namespace

std::optional<std::uint8_t> native_point_channels(raster::DynamicVariant v, const ModeText& mode) {
  using V = raster::DynamicVariant;
  // Storage and mode have to agree: the same three-byte storage serves RGB, HSV and YCbCr, since a
  // table lookup does not depend on what a channel means. The groups are repeated in
  // eval_shape_rule and must stay in step with it.
  switch (v) {
    case V::ImageLuma8: return channels_if(mode, {Mode::One, Mode::L, Mode::P}, 1);
    case V::ImageLumaA8: return channels_if(mode, {Mode::LA}, 2);
    case V::ImageRgb8: return channels_if(mode, {Mode::RGB, Mode::HSV, Mode::YCbCr}, 3);
    case V::ImageRgba8: return channels_if(mode, {Mode::RGBA, Mode::CMYK}, 4);
    default: return std::nullopt;
  }
}

void lut_map_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned c,
                    const std::uint8_t* tables) {
  // With c = 3, byte k = 4 belongs to channel 1, so a source value of 10 reads tables[256 + 10].
  for (std::size_t k = 0; k < n; ++k) dst[k] = tables[(k % c) * 256 + src[k]];
}

void native_lut_chunk(const std::uint8_t* index, const std::uint8_t* table, std::uint8_t* out) {
  // Reads 16 index bytes and 256 table bytes and writes 16 bytes. The slices are reloaded on every
  // call, so mapping long runs this way repeats that work.
  const D8 d;
  hn::StoreU(lookup16(hn::LoadU(d, index), Slices(table)), d, out);
}

void native_lut_spread(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, unsigned c,
                       const std::uint8_t* tables) {
  // For other channel counts nothing is written and the caller gets no signal.
  if (c != 3 && c != 4) return;
  const D8 d;
  Slices t[4];
  for (unsigned ch = 0; ch < c; ++ch) t[ch] = Slices(tables + 256 * ch);
  // One grey vector is looked up in c tables and the results are interleaved, so 16 bytes in
  // become 16 * c out. Output therefore runs ahead of input, and out must not overlap grey.
  auto step = [&](const std::uint8_t* g, std::uint8_t* o) {
    const V8 v = hn::LoadU(d, g);
    if (c == 3)
      hn::StoreInterleaved3(lookup16(v, t[0]), lookup16(v, t[1]), lookup16(v, t[2]), d, o);
    else
      hn::StoreInterleaved4(lookup16(v, t[0]), lookup16(v, t[1]), lookup16(v, t[2]),
                            lookup16(v, t[3]), d, o);
  };
  std::size_t i = 0;
  for (; i + L <= n; i += L) step(grey + i, out + i * c);
  if (i < n) {
    // block has room for the four-channel case; with c = 3 the step fills 48 of its 64 bytes, and
    // (n - i) * c of them are copied out.
    alignas(16) std::uint8_t in[L] = {}, block[4 * L];
    std::memcpy(in, grey + i, n - i);
    step(in, block);
    std::memcpy(out + i * c, block, (n - i) * c);
  }
}

namespace {

// height rows of `row` bytes mapped through the c-band table, on this
// thread. Large images and affine tables take the shared table kernels,
// which are faster than the slice lookups; the bytes are the same.
void map_rows_with_table(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t row,
                         std::uint64_t height, unsigned c, std::span<const std::uint8_t> tables) {
  // The slices lambda holds this block by reference, so it has to live until with_table_kernel
  // returns.
  const LutBlock block = working_block(tables, c);
  auto slices = [&](const std::uint8_t* s, std::uint8_t* d, std::size_t n) { map_row(s, d, n, c, block); };
  pool_cpu::ops::effects::with_table_kernel(tables, c, row * height, [&](auto kernel) {
    // Rows are packed without padding, so row y starts at y * row. Each starts on channel 0
    // because row is a multiple of c.
    for (std::uint64_t y = 0; y < height; ++y)
      kernel(src + y * row, dst + y * row, static_cast<std::size_t>(row));
    return 0;
  }, slices);
}

}  // namespace

void native_lut_map_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                        unsigned c, const LutBlock& tables) {
  // An out-of-range c leaves dst untouched; map_row would otherwise treat it as four channels.
  if (c < 1 || c > 4) return;
  map_row(src.data(), dst.data(), std::min(src.size(), dst.size()), c, tables);
}

Result<std::optional<raster::DynamicImage>> native_point_lut(const raster::DynamicImage& image,
                                                             const ModeText& mode,
                                                             std::span<const std::uint8_t> tables) {
  // Three outcomes are kept apart: an empty optional means the input does not fit, an error means
  // that a copy could not be made, and a value is the mapped image.
  const auto c = native_point_channels(image.variant(), mode);
  if (!c) return std::nullopt;
  if (tables.size() != std::size_t{256} * *c) return std::nullopt;
  const std::uint64_t w = image.width(), h = image.height();
  std::uint64_t len;
  if (__builtin_mul_overflow(w * h, std::uint64_t{*c}, &len)) return std::nullopt;
  const auto src = image.as_bytes();
  if (src.size() != len) return std::nullopt;

  bool identity = true;
  // Stops at the first channel whose table changes a value; the copy shortcut needs all of them to
  // be identity.
  for (unsigned ch = 0; ch < *c && identity; ++ch) identity = is_identity(tables.data() + 256 * ch);
  // An empty image has nothing to map: its copy is the result.
  if (identity || len == 0) {
    // Empty images must be handled here, because native_lut_copy refuses a zero row or height.
    auto copy = image.clone();
    if (!copy) return fail(copy.error());
    record_pipeline_operation_path(PATH_NATIVE_COPY);
    return std::optional<raster::DynamicImage>(std::move(*copy));
  }

  auto result = native_lut_copy(image, *c, tables);
  if (!result) return fail(result.error());
  if (!*result) return std::nullopt;
  // Recorded only after the result exists, so a refusal or failed allocation above leaves no
  // counts from this function.
  record_pipeline_allocation(len);
  record_pipeline_operation_vector_blocks(sat_mul(sat_mul(*c, h), ceil16(w)));
  record_pipeline_operation_scalar_tail(0);
  record_pipeline_operation_path(PATH_VECTOR);
  return std::move(*result);
}

Result<std::optional<raster::DynamicImage>> native_lut_copy(const raster::DynamicImage& image,
                                                            unsigned c,
                                                            std::span<const std::uint8_t> tables) {
  // Takes c on the caller's word without looking at the mode, and records no path or block counts
  // itself; native_point_lut does both around it.
  const std::uint64_t w = image.width(), h = image.height(), row = w * c;
  const auto src = image.as_bytes();
  if (c < 1 || c > 4 || tables.size() != std::size_t{256} * c || row == 0 || h == 0 ||
      src.size() != row * h)
    return std::nullopt;
  // A failed allocation is reported, not fatal. Every row is mapped below, so
  // the buffer is not zero-filled first.
  auto out = raster::uninit_bytes(static_cast<std::size_t>(row * h));
  if (!out) return fail(out.error());
  map_rows_with_table(src.data(), out->data(), row, h, c, tables);
  auto result = image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(),
                                                           std::move(*out), c, false);
  if (!result) return fail(result.error());
  return std::optional<raster::DynamicImage>(std::move(*result));
}

std::uint64_t native_lut_blocks(std::uint32_t width, std::uint32_t height, unsigned c) {
  // One and three channels are counted plane by plane, two and four over the interleaved row of
  // width * c bytes.
  return (c == 1 || c == 3) ? sat_mul(sat_mul(c, height), ceil16(width))
                            : sat_mul(height, ceil16(std::uint64_t{width} * c));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> native_lut_apply(
    std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height, unsigned c,
    std::span<const std::uint8_t> tables) {
  if (c < 1 || c > 4 || tables.size() != std::size_t{256} * c) return std::nullopt;
  const std::uint64_t row = std::uint64_t{width} * c;
  std::uint64_t len;
  // Two 32-bit sizes times up to four channels can exceed 64 bits, so the product is checked
  // before it is compared with the buffer length. For 5 x 2 pixels of 3 channels, row is 15 and
  // len is 30.
  if (__builtin_mul_overflow(row, std::uint64_t{height}, &len)) return std::nullopt;
  // A zero width is refused, while a zero height with an empty buffer passes and yields zero
  // blocks.
  if (width == 0 || buffer.size() != len) return std::nullopt;

  const std::uint64_t blocks = native_lut_blocks(width, height, c);
  // Every kernel reads a step's bytes before it writes them back, so the
  // rows map in place.
  map_rows_with_table(buffer.data(), buffer.data(), row, height, c, tables);
  return std::pair<std::uint64_t, std::uint64_t>{blocks, 0};
}

Result<raster::DynamicImage> simd_eval(const raster::DynamicImage& image, const PipelineOp& op,
                                       const ModeText& mode) {
  const auto* e = op.get_if<op::Eval>();
  if (e == nullptr) return fail(ZudError::value("expected Eval op"));
  // An Eval without a table leaves this span empty. Its length then fails the check in
  // native_point_lut, and the call ends in the not-implemented error below.
  std::span<const std::uint8_t> tables;
  if (e->table) tables = *e->table;
  auto r = native_point_lut(image, mode, tables);
  if (!r) return fail(r.error());
  if (!*r)
    return fail(ZudError::not_implemented(
        "SIMD Eval is unsupported for the validated image layout/parameters"));
  return std::move(**r);
}

namespace {

// Tables of 256 entries for each of the layout's c channels.
std::optional<std::uint8_t> eval_channels(raster::DynamicVariant v, const PipelineOp& op,
                                          const ModeText& mode) {
  const auto c = native_point_channels(v, mode);
  // op must hold an Eval, as the pointer is dereferenced unchecked. A missing table counts as
  // length 0 and so never matches; an RGB image needs 768 entries.
  const auto& table = op.get_if<op::Eval>()->table;
  if (!c || (table ? table->size() : 0) != std::size_t{256} * *c) return std::nullopt;
  return c;
}

bool eval_image_rule(const raster::DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  // Adds the buffer length check to the layout and table checks, so acceptance covers what
  // native_point_lut tests.
  const auto c = eval_channels(image.variant(), op, mode);
  return c && exact_length_for(image, *c);
}

bool eval_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  // Makes the decision from the shape alone, with no image at hand, so the mode groups must mirror
  // native_point_channels.
  const auto c = kind_table(s.kind, mode, {Mode::One, Mode::L, Mode::P}, {Mode::LA},
                            {Mode::RGB, Mode::HSV, Mode::YCbCr},
                            {Mode::RGBA, Mode::CMYK});
  const auto& table = op.get_if<op::Eval>()->table;
  return c && (table ? table->size() : 0) == std::size_t{256} * *c &&
         mul32(s.pixels(), *c).has_value();
}

// In place from one vector step on.
bool eval_in_place_rule(const raster::DynamicImage& image, const PipelineOp& op,
                        const ModeText& mode) {
  // Does not compare the buffer length with the image size; eval_in_place does that itself and
  // answers false.
  return eval_channels(image.variant(), op, mode) && image.as_bytes().size() >= 16;
}

Result<bool> eval_in_place(raster::DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  // Each false return comes before a byte of the image is changed, so the caller still holds the
  // original pixels.
  const auto c = eval_channels(image.variant(), op, mode);
  if (!c || !exact_length_for(image, *c)) return false;
  // A channel count from eval_channels implies a table of at least 256 entries, so the table is
  // present here.
  const auto& tables = *op.get_if<op::Eval>()->table;
  bool identity = true;
  // The channel tables lie end to end, hence the modulo: entry 266 is value 10 of channel 1 and
  // must equal 10.
  for (std::size_t k = 0; k < tables.size() && identity; ++k) identity = tables[k] == k % 256;
  if (identity) {
    record_pipeline_operation_path(PATH_NATIVE_COPY);
    return true;
  }
  // Asked for after the identity test, so an operation that changes nothing never needs writable
  // bytes.
  auto bytes = image.as_bytes_mut();
  if (!bytes) return false;
  const auto counts = native_lut_apply(*bytes, image.width(), image.height(), *c, tables);
  if (!counts) return false;
  record_pipeline_operation_vector_blocks(counts->first);
  record_pipeline_operation_scalar_tail(counts->second);
  record_pipeline_operation_path(PATH_VECTOR);
  return true;
}

// The entries are positional: the copying run, its image and shape rules, then the in-place rule
// and the in-place run.
constexpr SimdOp ROWS[] = {
    {OpKind::Eval, simd_eval, eval_image_rule, eval_shape_rule, eval_in_place_rule, eval_in_place},
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole program.
std::span<const SimdOp> point_lut_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
