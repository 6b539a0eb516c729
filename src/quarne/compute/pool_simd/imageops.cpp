/*
 * Point operations on 8-bit images: each output byte depends on one input byte and on parameters
 * fixed before the pixels are walked. Inversion, solarize and posterize compute the byte directly;
 * autocontrast, equalize and palette remapping first build tables and then look bytes up. The
 * copying entry points check op and layout, write to a new buffer or a clone and record counts and
 * path, while the in-place variants change the caller's pixels and answer false when they do not
 * take the image. ROWS binds these functions and their rules to operation kinds, and the in-place
 * kernels read their op relying on that binding.
 */
#include "quarne/compute/pool_simd/imageops.h"

#include <cmath>
#include <cstring>
#include <hwy/highway.h>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/ops/autocontrast.h"
#include "quarne/compute/pool_cpu/ops/point_kernels.h"
#include "quarne/compute/pool_simd/byte_rows.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/point_lut.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "quarne/raster/buffer.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using raster::DynamicImage;
using V = raster::DynamicVariant;

namespace {

using D8 = hn::Full128<std::uint8_t>;
using V8 = hn::Vec128<std::uint8_t>;
constexpr std::size_t L = 16;

// out = f(in) over n bytes, 16 a step; the last n mod 16 through a
// zero-filled block of which only the valid bytes are written back.
template <class F>
void map16(const std::uint8_t* in, std::uint8_t* out, std::size_t n, F f) {
  // Each block is loaded whole before it is stored, so in and out may be the same buffer, as the
  // in-place inversion needs. f must treat every lane alone, because it also sees the padding. For
  // n = 20 there is one full step, then 4 bytes pass through the padded block.
  const D8 d;
  std::size_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(f(hn::LoadU(d, in + i)), d, out + i);
  if (i < n) {
    alignas(16) std::uint8_t block[L] = {};
    std::memcpy(block, in + i, n - i);
    hn::Store(f(hn::Load(d, block)), d, block);
    std::memcpy(out + i, block, n - i);
  }
}

// Flipping all bits of a byte equals 255 − v: 200 becomes 55.
inline V8 complement(V8 v) { return hn::Not(v); }

// v >= t exactly when max(v, t) == v: those become 255 - v.
inline V8 solarized(V8 v, V8 t) { return hn::IfThenElse(hn::Eq(hn::Max(v, t), v), hn::Not(v), v); }

// A new c-channel image of the input's size over a mapped copy of its bytes.
Result<DynamicImage> mapped_copy(const DynamicImage& image, std::uint8_t c, auto f) {
  // The final wrap does not allow empty images, so callers have to deal with them first:
  // native_invert copies them and byte_point_channels rejects them. The source is only read, and
  // the allocation is recorded after it has succeeded.
  const auto src = image.as_bytes();
  auto out = raster::zeroed_bytes(src.size());
  if (!out) return fail(out.error());
  record_pipeline_allocation(src.size());
  map16(src.data(), out->data(), src.size(), f);
  return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(*out),
                                                    c, false);
}

// mapped_copy counted in whole vector blocks.
Result<DynamicImage> vector_mapped_copy(const DynamicImage& image, std::uint8_t c, auto f) {
  auto out = mapped_copy(image, c, f);
  if (!out) return out;
  // The partial last block is counted as a block here and no scalar tail is recorded, unlike in
  // native_invert, which splits the same length into whole blocks and a remainder.
  record_pipeline_operation_vector_blocks(ceil16(image.as_bytes().size()));
  record_pipeline_operation_path(PATH_VECTOR);
  return out;
}

// An overflowing product becomes the largest 64-bit value instead of wrapping to a small one that
// would pass for a real row length or block count.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? ~std::uint64_t{0} : r;
}

// The exact byte length width × height × c, when it fits in 32 bits.
bool fits32(const DynamicImage& image, std::uint8_t c) {
  // p and n only receive the products; the answer is whether they fit. 40000 × 40000 = 1.6 billion
  // passes with one channel, but with three it is 4.8 billion, above 4294967295, and fails.
  std::uint32_t p, n;
  return !__builtin_mul_overflow(image.width(), image.height(), &p) &&
         !__builtin_mul_overflow(p, std::uint32_t{c}, &n);
}

bool exact_length(const DynamicImage& image, std::uint8_t c) {
  std::uint64_t want;
  // Width × height is formed in 64 bits and cannot wrap; the factor c can still push it over, and
  // such a shape matches no buffer.
  if (__builtin_mul_overflow(std::uint64_t{image.width()} * image.height(), std::uint64_t{c}, &want))
    return false;
  return image.as_bytes().size() == want;
}

// Solarize and posterize map every byte only on "L" and "RGB", as the CPU
// does, and only a non-empty image whose length is exactly its shape's.
std::optional<std::uint8_t> byte_point_channels(const DynamicImage& image, const ModeText& mode) {
  const auto c = native_autocontrast_layout(image.variant(), mode);
  // The layout is tested first because the later checks read *c.
  if (!c || image.width() == 0 || image.height() == 0 || !fits32(image, *c) ||
      !exact_length(image, *c))
    return std::nullopt;
  return c;
}

Result<DynamicImage> copy_with_path(const DynamicImage& image) {
  auto copy = image.clone();
  if (!copy) return copy;
  // Recorded only after the clone has succeeded, so a failed copy leaves no path behind.
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  return copy;
}

// Maps a copy of image through c tables: small "L" images byte by byte when
// allowed, the rest through the vector lookup.
Result<DynamicImage> lut_copy(const DynamicImage& image, std::uint8_t c,
                              std::span<const std::uint8_t> tables, std::string_view key,
                              bool small_grey_loop) {
  // The tables are applied in place to the clone, so the input stays untouched. A clone without
  // mutable 8-bit samples is refused under the caller's key.
  auto copy = image.clone();
  if (!copy) return copy;
  auto bytes = copy->as_bytes_mut();
  if (!bytes) return fail(refusal(key));
  // A 64 × 64 "L" image has exactly 4096 bytes and still takes this loop; 64 × 65 goes to the
  // vector lookup. All bytes of the loop count as scalar tail.
  if (small_grey_loop && c == 1 && bytes->size() <= 4096) {
    for (auto& b : *bytes) b = tables[b];
    record_pipeline_operation_scalar_tail(bytes->size());
    record_pipeline_operation_path("scalar-lut");
    return copy;
  }
  auto counts = native_lut_apply(*bytes, image.width(), image.height(), c, tables);
  if (!counts) return fail(refusal(key));
  record_pipeline_operation_vector_blocks(counts->first);
  record_pipeline_operation_scalar_tail(counts->second);
  record_pipeline_operation_path(PATH_VECTOR);
  return copy;
}

}  // namespace

// The inversion complements every byte of the accepted layouts, so the alpha of "LA" and "RGBA",
// the K of "CMYK" and the indices of "P" are flipped as well.
std::optional<std::uint8_t> native_invert_layout(V v, const ModeText& mode) {
  switch (v) {
    case V::ImageLuma8: return channels_if(mode, {Mode::One, Mode::L, Mode::P}, 1);
    case V::ImageLumaA8: return channels_if(mode, {Mode::LA, Mode::PA}, 2);
    case V::ImageRgb8: return channels_if(mode, {Mode::RGB}, 3);
    case V::ImageRgba8: return channels_if(mode, {Mode::RGBA, Mode::CMYK}, 4);
    default: return std::nullopt;
  }
}

// Alpha layouts are left out on purpose of the callers: the copying solarize and posterize reach
// this through byte_point_channels and map all bytes without a channel mask, so an alpha byte
// would be changed too.
std::optional<std::uint8_t> native_autocontrast_layout(V v, const ModeText& mode) {
  if (v == V::ImageLuma8 && no_mode_or_in(mode, {Mode::L})) return 1;
  if (v == V::ImageRgb8 && no_mode_or_in(mode, {Mode::RGB})) return 3;
  return std::nullopt;
}

bool autocontrast_mask_supported(std::uint32_t width, std::uint32_t height, const SharedImage& mask) {
  // No mask at all is acceptable. A mask whose mode or size cannot be obtained counts as
  // unsupported and does not raise an error.
  if (!mask) return true;
  const auto m = mask->mode();
  if (!m || !mode_in(*m, {Mode::L, Mode::One})) return false;
  const auto size = mask->size();
  return size && *size == std::pair{width, height};
}

// Takes one of three routes: an empty image is cloned, a buffer that matches its shape is inverted
// while being written to a new one, and any other is cloned and inverted in place. An empty
// optional means that the image is not taken; failed allocations come back as errors.
Result<std::optional<DynamicImage>> native_invert(const DynamicImage& image, const ModeText& mode) {
  const auto c = native_invert_layout(image.variant(), mode);
  if (!c) return std::nullopt;
  const auto bytes = image.as_bytes();
  if ((image.width() == 0 || image.height() == 0) && bytes.empty()) {
    auto copy = copy_with_path(image);
    if (!copy) return fail(copy.error());
    return std::optional<DynamicImage>(std::move(*copy));
  }
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  if (pixels <= MAX_PIXELS && bytes.size() == pixels * *c && !bytes.empty()) {
    auto out = mapped_copy(image, *c, complement);
    if (!out) return fail(out.error());
    // Counted over the whole buffer, not by rows: 100 bytes give 6 blocks and a tail of 4.
    record_pipeline_operation_vector_blocks(bytes.size() / 16);
    record_pipeline_operation_scalar_tail(bytes.size() % 16);
    record_pipeline_operation_path(PATH_VECTOR);
    return std::optional<DynamicImage>(std::move(*out));
  }
  // A buffer that does not hold exactly its shape: copied, then inverted in place.
  auto copy = image.clone();
  if (!copy) return fail(copy.error());
  // The in-place routine records blocks and path itself, so nothing is added here.
  if (!native_invert_in_place(*copy, mode)) return std::nullopt;
  return std::optional<DynamicImage>(std::move(*copy));
}

bool native_invert_in_place(DynamicImage& image, const ModeText& mode) {
  const auto c = native_invert_layout(image.variant(), mode);
  if (!c) return false;
  auto bytes = image.as_bytes_mut();
  // An empty image counts as done even when it offers no mutable bytes, so this test has to come
  // before the one that returns false for them.
  if ((image.width() == 0 || image.height() == 0) && (!bytes || bytes->empty())) {
    record_pipeline_operation_path(PATH_NATIVE_COPY);
    return true;
  }
  if (!bytes) return false;
  const std::uint64_t row = std::uint64_t{image.width()} * *c;
  if (row != 0 && image.height() != 0)
    record_pipeline_operation_vector_blocks(ceil16(row) * image.height());
  std::size_t at = 0;
  // Bounded by the rows and by the real buffer. With rows of 10 bytes, height 3 and 25 bytes, the
  // steps are 10, 10 and 5; with 40 bytes the last 10 stay as they were.
  for (std::uint32_t y = 0; y < image.height() && at < bytes->size(); ++y) {
    const std::size_t n = std::min<std::size_t>(row, bytes->size() - at);
    map16(bytes->data() + at, bytes->data() + at, n, complement);
    at += n;
  }
  record_pipeline_operation_path(PATH_VECTOR);
  return true;
}

namespace {

Result<DynamicImage> invert_adapter(const DynamicImage& image, const ModeText& mode,
                                    std::string_view key) {
  // or_refusal turns the empty optional into a refusal. The key is the only difference between the
  // two public inversions, so that each reports its own operation.
  return or_refusal(native_invert(image, mode), key);
}

}  // namespace

Result<DynamicImage> simd_invert(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  return invert_adapter(image, mode, "Invert");
}

Result<DynamicImage> simd_invert_chops(const DynamicImage& image, const PipelineOp&,
                                       const ModeText& mode) {
  return invert_adapter(image, mode, "InvertChops");
}

Result<DynamicImage> simd_solarize(const DynamicImage& image, const PipelineOp& op,
                                   const ModeText& mode) {
  const auto* s = op.get_if<op::Solarize>();
  if (s == nullptr) return fail(ZudError::value("expected Solarize op"));
  const auto c = byte_point_channels(image, mode);
  if (!c) return fail(refusal("Solarize"));
  const D8 d;
  // With a threshold of 128, the value 200 becomes 55, 128 becomes 127 and 100 stays. A threshold
  // of 0 inverts every byte.
  const V8 t = hn::Set(d, s->threshold);
  return vector_mapped_copy(image, *c, [&](V8 v) { return solarized(v, t); });
}

Result<DynamicImage> simd_posterize(const DynamicImage& image, const PipelineOp& op,
                                    const ModeText& mode) {
  const auto* p = op.get_if<op::Posterize>();
  if (p == nullptr) return fail(ZudError::value("expected Posterize op"));
  // Checked before the layout, so too large a bit count is reported as a bad value even for an
  // image that would be refused anyway, and no mask is built from it.
  if (p->bits > 8) return fail(ZudError::value("posterize bits must be at most 8"));
  const auto c = byte_point_channels(image, mode);
  if (!c)
    return fail(ZudError::not_implemented(
        "SIMD posterize requires a validated native L or RGB byte image"));
  const V8 mask = hn::Set(D8(), pool_cpu::ops::effects::posterize_mask(p->bits));
  return vector_mapped_copy(image, *c, [&](V8 v) { return hn::And(v, mask); });
}

Result<DynamicImage> simd_autocontrast(const DynamicImage& image, const PipelineOp& op,
                                       const ModeText& mode) {
  const auto* a = op.get_if<op::Autocontrast>();
  if (a == nullptr) return fail(ZudError::value("expected Autocontrast op"));
  const auto c = native_autocontrast_layout(image.variant(), mode);
  // A NaN or infinite cutoff is refused here together with unsuitable masks and lengths, before
  // any table is built from them.
  if (!c || !std::isfinite(a->cutoff) ||
      !autocontrast_mask_supported(image.width(), image.height(), a->mask) || !exact_length(image, *c))
    return fail(refusal("Autocontrast"));
  // An empty image has no pixels to derive tables from, so it is copied before autocontrast_lut is
  // called.
  if (image.width() == 0 || image.height() == 0) return copy_with_path(image);
  auto tables = pool_cpu::ops::imageops::autocontrast_lut(image, a->mask, a->cutoff);
  if (!tables) return fail(tables.error());
  return lut_copy(image, *c, *tables, "Autocontrast", false);
}

Result<DynamicImage> simd_equalize(const DynamicImage& image, const PipelineOp& op,
                                   const ModeText& mode) {
  // Serves both the plain and the masked operation: masked stays null for the plain one, and
  // anything else is an error.
  const auto* masked = op.get_if<op::EqualizeMasked>();
  if (masked == nullptr && !op.is<op::Equalize>()) return fail(ZudError::value("expected Equalize op"));
  const auto c = native_autocontrast_layout(image.variant(), mode);
  if (!c || !exact_length(image, *c)) return fail(refusal("Equalize"));
  if (image.width() == 0 || image.height() == 0) return copy_with_path(image);
  // This shared pointer keeps the mask's pixels alive while equalize_lut reads them through the
  // raw pointer. It stays null when there is no mask.
  std::shared_ptr<const DynamicImage> mask;
  if (masked != nullptr && masked->mask) {
    auto px = masked->mask->materialized_shared();
    if (!px) return fail(px.error());
    mask = *px;
  }
  auto tables = pool_cpu::ops::imageops::equalize_lut(image, *c, mask.get());
  if (!tables) return fail(refusal("Equalize"));
  if (tables->size() == std::size_t{256} * *c) {
    bool identity = true;
    // Each channel has its own 256 entries, hence i % 256: entry 300 is entry 44 of the second
    // table and must hold 44. If all tables map values to themselves, a plain copy gives the same
    // image without any lookup.
    for (std::size_t i = 0; i < tables->size() && identity; ++i) identity = (*tables)[i] == i % 256;
    if (identity) return copy_with_path(image);
  }
  return lut_copy(image, *c, *tables, "Equalize", true);
}

namespace {

// A grey "L" or "P" plane of exactly its size and a map of at most 256 entries.
bool remap_takes(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  // The op is dereferenced without a null test, so it must hold a RemapPalette; simd_remap_palette
  // tests that before calling. An absent map counts as zero entries and is accepted.
  const auto& map = op.get_if<op::RemapPalette>()->dest_map;
  return image.variant() == V::ImageLuma8 && no_mode_or_in(mode, {Mode::L, Mode::P}) &&
         (map ? map->size() : 0) <= 256 && exact_length(image, 1);
}

// Entry i of the map is the old index that becomes index i.
struct RemapTable {
  // Zero by default, so an old index that the map does not list becomes index 0.
  alignas(16) std::uint8_t bytes[256] = {};
};
RemapTable remap_table(const op::RemapPalette& r) {
  RemapTable t;
  const std::size_t listed = r.dest_map ? r.dest_map->size() : 0;
  // Inverts the map: {2, 0, 1} gives bytes[2] = 0, bytes[0] = 1 and bytes[1] = 2, so a pixel of 2
  // turns into 0. If an old index is listed twice, the later position wins. At most 256 entries
  // keep i within a byte.
  for (std::size_t i = 0; i < listed; ++i) t.bytes[(*r.dest_map)[i]] = static_cast<std::uint8_t>(i);
  return t;
}

// dst = table[src] over n bytes (dst may be src), 16 a step; records the path.
void remap_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const RemapTable& t) {
  if (n == 0) {
    record_pipeline_operation_path(PATH_SCALAR_CONTROL);
    return;
  }
  std::uint64_t steps = 0;
  // Every step goes through the local block, which lets dst be src and keeps the 16-lane lookup
  // from reading or writing past the end. For n = 40 there are 3 steps, of 16, 16 and 8 bytes.
  for (std::size_t i = 0; i < n; i += L, ++steps) {
    const std::size_t m = std::min(L, n - i);
    alignas(16) std::uint8_t in[L] = {}, mapped[L];
    std::memcpy(in, src + i, m);
    native_lut_chunk(in, t.bytes, mapped);
    std::memcpy(dst + i, mapped, m);
  }
  record_pipeline_operation_vector_blocks(steps);
  record_pipeline_operation_path(PATH_VECTOR);
}

Result<bool> remap_in_place(DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  // False means not taken and leaves the pixels as they are; it is not an error.
  if (!remap_takes(image, op, mode)) return false;
  auto bytes = image.as_bytes_mut();
  if (!bytes) return false;
  remap_bytes(bytes->data(), bytes->data(), bytes->size(), remap_table(*op.get_if<op::RemapPalette>()));
  return true;
}

}  // namespace

Result<DynamicImage> simd_remap_palette(const DynamicImage& image, const PipelineOp& op,
                                        const ModeText& mode) {
  const auto* r = op.get_if<op::RemapPalette>();
  if (r == nullptr) return fail(ZudError::value("expected RemapPalette op"));
  if (!remap_takes(image, op, mode)) return fail(refusal("RemapPalette"));
  const auto src = image.as_bytes();
  auto out = raster::zeroed_bytes(src.size());
  if (!out) return fail(out.error());
  record_pipeline_allocation(src.size());
  remap_bytes(src.data(), out->data(), src.size(), remap_table(*r));
  // Empty results are allowed here, because remap_takes accepts a zero-sized image with an empty
  // buffer.
  return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(*out),
                                                    1, true);
}

namespace {

bool invert_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  const auto c = native_invert_layout(image.variant(), mode);
  if (!c) return false;
  // A zero-sized image must really hold no bytes. Otherwise the exact length is not demanded,
  // since native_invert has a route for buffers that do not match their shape.
  if (image.width() == 0 || image.height() == 0) return image.as_bytes().empty();
  return fits32(image, *c);
}

// Ahead of a batch the inversion also takes "P", "PA" and "CMYK" by shape.
bool invert_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText& mode) {
  const auto c = kind_table(s.kind, mode, {Mode::One, Mode::L, Mode::P}, {Mode::LA, Mode::PA},
                            {Mode::RGB}, {Mode::RGBA, Mode::CMYK});
  // An empty shape passes without the size test, which matches the copy that native_invert makes
  // of an empty image.
  return c && (s.empty() || product32(s, *c));
}

bool byte_point_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  return byte_point_channels(image, mode).has_value();
}

// By shape any byte layout passes; the image rule narrows it to "L" and "RGB".
bool byte_point_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText& mode) {
  const auto c = shape_native_byte_channels(s.kind, mode);
  return c && !s.empty() && mul32(s.pixels(), *c).has_value();
}

bool invert_in_place_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  // The layout alone decides, as the in-place routine bounds its walk by the real buffer.
  return native_invert_layout(image.variant(), mode).has_value();
}

Result<bool> invert_in_place(DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  return native_invert_in_place(image, mode);
}

// In place the byte-point kernels take any byte layout: alpha keeps its value.
bool byte_point_in_place_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  // Wider than the copying rule, which takes only "L" and "RGB": the in-place walk is given a
  // channel mask, so alpha layouts can be accepted.
  const auto c = native_byte_layout(image.variant(), mode);
  return c && image.width() != 0 && image.height() != 0 && fits32(image, *c);
}

// f maps the colour lanes of every row; the fourth channel (alpha) of "LA"
// and "RGBA" pixels keeps its value.
template <class F>
bool byte_point_in_place(DynamicImage& image, const ModeText& mode, F f) {
  const auto c = native_byte_layout(image.variant(), mode);
  if (!c || image.width() == 0 || image.height() == 0) return false;
  auto bytes = image.as_bytes_mut();
  if (!bytes) return false;  // not an 8-bit variant
  // Both products saturate, so an extreme shape cannot wrap to a short row or a small block count.
  const std::uint64_t row = sat_mul(image.width(), *c);
  record_pipeline_operation_vector_blocks(sat_mul(ceil16(row), image.height()));
  byte_rows::rows16(*bytes, row, image.height(), byte_rows::channel_mask(*c, false), f);
  record_pipeline_operation_path(PATH_VECTOR);
  return true;
}

Result<bool> solarize_in_place(DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  // The threshold is spread over a vector once and captured by value, then applied to each block
  // of the walk.
  const V8 t = hn::Set(D8(), op.get_if<op::Solarize>()->threshold);
  return byte_point_in_place(image, mode, [t](V8 v) { return solarized(v, t); });
}

Result<bool> posterize_in_place(DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const std::uint8_t bits = op.get_if<op::Posterize>()->bits;
  // Repeated from the copying version, because this path does not pass through simd_posterize.
  if (bits > 8) return fail(ZudError::value("posterize bits must be at most 8"));
  const V8 p = hn::Set(D8(), pool_cpu::ops::effects::posterize_mask(bits));
  return byte_point_in_place(image, mode, [p](V8 v) { return hn::And(v, p); });
}

// Autocontrast and equalize take "L" and "RGB" of exactly their size, and a
// mask only of "L" or "1" and the image's size; one body per subject, a
// concrete image or a shape.
bool tone_rule(const DynamicImage& image, const ModeText& mode, const SharedImage* mask) {
  const auto c = native_autocontrast_layout(image.variant(), mode);
  if (!c || !exact_length(image, *c)) return false;
  // A null pointer means that the operation has no mask field; a pointer to an empty SharedImage
  // means that none was given. Both are accepted.
  return mask == nullptr || autocontrast_mask_supported(image.width(), image.height(), *mask);
}

bool tone_rule(const SimdShape& s, const ModeText& mode, const SharedImage* mask) {
  const auto c = kind_table(s.kind, mode, {Mode::L}, {}, {Mode::RGB}, {});
  // Kinds 1 and 3 have empty mode lists above and are turned away here whatever kind_table answers
  // for them.
  if (!c || s.kind == 1 || s.kind == 3) return false;
  if (!s.empty() && !product32(s, *c)) return false;
  return mask == nullptr || autocontrast_mask_supported(s.width, s.height, *mask);
}

template <class Subject>
bool autocontrast_rule(const Subject& subject, const PipelineOp& op, const ModeText& mode) {
  const auto* a = op.get_if<op::Autocontrast>();
  return std::isfinite(a->cutoff) && tone_rule(subject, mode, &a->mask);
}

template <class Subject>
bool equalize_rule(const Subject& subject, const PipelineOp& op, const ModeText& mode) {
  const auto* masked = op.get_if<op::EqualizeMasked>();
  // The plain operation carries no EqualizeMasked, so masked is null and the mask test is skipped.
  return tone_rule(subject, mode, masked ? &masked->mask : nullptr);
}

bool remap_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto& map = op.get_if<op::RemapPalette>()->dest_map;
  return s.kind == 0 && (map ? map->size() : 0) <= 256 && no_mode_or_in(mode, {Mode::L, Mode::P});
}

// The entries are positional: kind, copying function, image rule, shape rule, then the in-place
// rule and function. Autocontrast and equalize stop after the shape rule and so offer no in-place
// form. Both equalize kinds share one function, which tells them apart by the op's payload.
constexpr SimdOp ROWS[] = {
    {OpKind::Invert, simd_invert, invert_image_rule, invert_shape_rule, invert_in_place_rule,
     invert_in_place},
    {OpKind::InvertChops, simd_invert_chops, invert_image_rule, invert_shape_rule,
     invert_in_place_rule, invert_in_place},
    {OpKind::Solarize, simd_solarize, byte_point_image_rule, byte_point_shape_rule,
     byte_point_in_place_rule, solarize_in_place},
    {OpKind::Posterize, simd_posterize, byte_point_image_rule, byte_point_shape_rule,
     byte_point_in_place_rule, posterize_in_place},
    {OpKind::Autocontrast, simd_autocontrast, autocontrast_rule<DynamicImage>,
     autocontrast_rule<SimdShape>},
    {OpKind::Equalize, simd_equalize, equalize_rule<DynamicImage>, equalize_rule<SimdShape>},
    {OpKind::EqualizeMasked, simd_equalize, equalize_rule<DynamicImage>, equalize_rule<SimdShape>},
    {OpKind::RemapPalette, simd_remap_palette, remap_takes, remap_shape_rule, remap_takes,
     remap_in_place},
};

}  // namespace

std::span<const SimdOp> imageops_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
