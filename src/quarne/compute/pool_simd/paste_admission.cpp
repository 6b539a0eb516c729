/*
 * Decides whether an image and the operands combined with it fit the vectorised kernels, and puts
 * the answer in a small record: a paste plan, a merge contract, a put-alpha shape or a plain yes
 * or no. A paste goes from image to layout, then through checks on source and mask, and ends as a
 * plan that the paste engines read. Refusal is an ordinary result here, such as a plan of kind
 * None or an empty optional, so it has to be told apart from success before the record is used.
 */
#include "quarne/compute/pool_simd/paste_admission.h"

#include <algorithm>
#include <cstring>

#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/shape.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_simd {
namespace {

using V = raster::DynamicVariant;

// The image's mode; none where it cannot be read.
std::optional<Mode> mode_of(const Image& image) {
  const auto m = image.mode();
  if (!m) return std::nullopt;
  return *m;
}

// An unreadable size counts as a mismatch, so callers need no separate test for it.
bool size_is(const Image& image, std::uint64_t width, std::uint64_t height) {
  const auto s = image.size();
  return s && s->first == width && s->second == height;
}

// Layouts that may be blended through a mask. Any other layout can still be planned as an unmasked
// paste.
bool masked_paste_target(std::optional<Mode> m) {
  return mode_in(m, {Mode::L, Mode::LA, Mode::PA, Mode::RGB, Mode::HSV, Mode::RGBA, Mode::CMYK,
                     Mode::I16});
}

// The default plan has kind None, which both engines reject before writing anything.
NativePastePlan refused() { return NativePastePlan{}; }

// Shared test for the two pastes that change the channel count. Negative box sides are turned away
// before the cast to unsigned, where -1 would become 4294967295. A mask is always a refusal here.
bool unmasked_reshape(V v, V want_storage, bool mode_ok, const SharedImage& source,
                      std::int32_t bw, std::int32_t bh, const SharedImage& mask,
                      Mode source_mode) {
  if (bw < 0 || bh < 0 || v != want_storage || !mode_ok || mask || !source) return false;
  return mode_of(*source) == source_mode && size_is(*source, std::uint32_t(bw), std::uint32_t(bh));
}

}  // namespace

std::optional<PasteLayout> native_paste_shape_layout(std::uint8_t kind, const ModeText& mode) {
  if (kind > 3) return std::nullopt;
  return native_paste_layout(shape_variant(kind), mode);
}

// 16-bit grey gets its layout here, because it depends on both the storage and the mode.
// Everything else goes through native_paste_layout.
NativePastePlan native_paste_plan_for_image(const raster::DynamicImage& image,
                                            const SharedImage& source, std::int32_t x,
                                            std::int32_t y, std::int32_t box_width,
                                            std::int32_t box_height, const SharedImage& mask,
                                            std::uint8_t alpha_mask_flag, const ModeText& mode) {
  std::optional<PasteLayout> layout;
  if (image.variant() == V::ImageLuma16 && is_luma16_mode(mode))
    layout = PasteLayout{Mode::I16, 2};
  else
    layout = native_paste_layout(image.variant(), mode);
  if (!layout) return refused();
  return native_paste_plan_from_layout(image.width(), image.height(), *layout, source, x, y,
                                       box_width, box_height, mask, alpha_mask_flag, mode);
}

// Checks run from cheap to dependent: box signs and a source, then modes, then sizes, then the
// mask. The plan is filled in only once the source has passed, so a refusal never carries half a
// plan.
NativePastePlan native_paste_plan_from_layout(std::uint32_t width, std::uint32_t height,
                                              const PasteLayout& layout, const SharedImage& source,
                                              std::int32_t x, std::int32_t y,
                                              std::int32_t box_width, std::int32_t box_height,
                                              const SharedImage& mask,
                                              std::uint8_t alpha_mask_flag, const ModeText& mode) {
  if (box_width < 0 || box_height < 0 || !source) return refused();
  const auto source_mode = mode_of(*source);
  if (!source_mode) return refused();
  // An I16 layout takes any source mode that mode_i16 accepts. Other layouts need the very same
  // mode, since the engines copy or blend bytes without converting them.
  const bool same_mode = layout.mode == Mode::I16 ? mode_i16(source_mode)
                                                 : source_mode == layout.mode;
  if (!same_mode) return refused();
  const auto bw = static_cast<std::uint32_t>(box_width), bh = static_cast<std::uint32_t>(box_height);
  // The box must match the source exactly, as nothing is scaled. Clipping against the destination
  // happens later, in the region.
  if (!size_is(*source, bw, bh)) return refused();

  NativePastePlan plan;
  plan.kind = PasteKind::Plain;
  if (mask) {
    if (!masked_paste_target(layout.mode)) return refused();
    const auto mask_mode = mode_of(*mask);
    if (!mask_mode) return refused();
    const auto ml = native_paste_mask_layout(mask_mode, alpha_mask_flag);
    // The mask must be as large as the source because the engines address both with the same src_x
    // and src_y.
    if (!ml || !size_is(*mask, bw, bh)) return refused();
    plan.kind = ml->bilevel ? PasteKind::Bilevel : PasteKind::Masked;
    plan.mask_channels = ml->mode_length;
    plan.mask_alpha_index = ml->alpha_index;
    plan.mask_premultiplied = ml->premultiplied;
  }
  // A box wholly outside the destination leaves the region at zero but keeps the kind set above.
  // The engines then succeed without pasting, which differs from a refusal.
  if (const auto region = native_paste_region(width, height, bw, bh, x, y)) plan.region = *region;
  plan.src_width = bw;
  plan.src_height = bh;
  plan.layout = layout;
  plan.byte_shift = mode == Mode::I16B ? 8 : 0;
  return plan;
}

// RGB storage with no stated mode is taken as RGB.
bool native_paste_rgba_to_rgb_supported(V v, const SharedImage& source, std::int32_t box_width,
                                        std::int32_t box_height, const SharedImage& mask,
                                        const ModeText& mode) {
  return unmasked_reshape(v, V::ImageRgb8, no_mode_or_in(mode, {Mode::RGB}), source, box_width,
                          box_height, mask, Mode::RGBA);
}

// Here the mode must be stated as RGBA. Four-channel storage also carries CMYK and RGBX, as
// put_alpha_shape shows, so the storage alone does not settle it.
bool native_paste_rgb_to_rgba_supported(V v, const SharedImage& source, std::int32_t box_width,
                                        std::int32_t box_height, const SharedImage& mask,
                                        const ModeText& mode) {
  return unmasked_reshape(v, V::ImageRgba8, mode == Mode::RGBA, source, box_width,
                          box_height, mask, Mode::RGB);
}

std::uint64_t merge_band_count(Mode target) {
  switch (target) {
    case Mode::L: return 1;
    case Mode::LA: return 2;
    case Mode::RGB: return 3;
    case Mode::RGBA: return 4;
    case Mode::CMYK: return 4;
    case Mode::One: return 1;
    default: return 0;
  }
}

// Checks band modes only; the number of bands is the caller's concern. With no mode or L, all
// bands must be L, and an empty list passes. With P, the first band must be P and the rest L, so
// an RGB target takes P, L, L.
bool native_merge_band_contract(Mode target, const SharedImageList& bands,
                                const ModeText& mode) {
  if (!no_mode_or_in(mode, {Mode::L, Mode::P}) || !bands) return false;
  bool palette = false;
  if (mode == Mode::P) {
    // An empty list gives no first mode, which fails the comparison with P below.
    const auto first = bands->empty() ? std::nullopt : mode_of(bands->front());
    // A palette first band: every record target but "L" and "1".
    if (!traits(target).record_target || mode_in(target, {Mode::L, Mode::One}) ||
        first != Mode::P)
      return false;
    palette = true;
  }
  for (std::size_t i = 0; i < bands->size(); ++i) {
    if (mode_of((*bands)[i]) != (palette && i == 0 ? Mode::P : Mode::L)) return false;
  }
  return true;
}

// Adds counts and sizes to the band check. For an RGB target on a 640 by 480 grey image it wants
// three bands of that size and returns 3 bands and 307200 pixels.
std::optional<NativeMergeContract> native_merge_contract_for_image(
    const raster::DynamicImage& image, Mode target, const SharedImageList& bands,
    const ModeText& mode, std::string_view result_mode) {
  if (!mode_in(mode_from_text(result_mode), {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA, Mode::CMYK}))
    return std::nullopt;
  const std::uint64_t count = merge_band_count(target);
  if (count == 0 || !bands || bands->size() != count) return std::nullopt;
  if (image.variant() != V::ImageLuma8) return std::nullopt;
  if (!native_merge_band_contract(target, bands, mode)) return std::nullopt;
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  // Refuses when the merged size does not fit, or when the grey buffer is not exactly one byte per
  // pixel.
  if (!mul64(pixels, count) || image_byte_length(image) != pixels) return std::nullopt;
  for (const Image& band : *bands)
    if (!size_is(band, image.width(), image.height())) return std::nullopt;
  return NativeMergeContract{count, pixels};
}

// Gives channels in, channels out and pixels per block. Each accepted row writes 16 bytes per
// block: 2 channels by 8 pixels, or 4 by 4.
PutAlphaShape put_alpha_shape(V v, Mode kind, const ModeText& mode) {
  const std::optional<Mode> m = mode;
  constexpr PutAlphaShape NONE{};
  const auto plain = [](std::uint8_t in, std::uint64_t out, std::uint64_t block) {
    return PutAlphaShape{in, out, block, PutAlphaTag::Plain};
  };
  switch (kind) {
    case Mode::L:
      return v == V::ImageLuma8 && no_mode_or_in(mode, {Mode::L}) ? plain(1, 2, 8) : NONE;
    case Mode::LA:
      return v == V::ImageLumaA8 && no_mode_or_in(mode, {Mode::LA}) ? plain(2, 2, 8) : NONE;
    case Mode::RGB:
      return v == V::ImageRgb8 && no_mode_or_in(mode, {Mode::RGB}) ? plain(3, 4, 4) : NONE;
    case Mode::RGBA:
      return v == V::ImageRgba8 && no_mode_or_in(mode, {Mode::RGBA, Mode::RGBX}) ? plain(4, 4, 4)
                                                                                  : NONE;
    case Mode::P:
      // P has no fallback for a missing mode, because the same one-channel storage without a mode
      // is read as L.
      return v == V::ImageLuma8 && mode_in(m, {Mode::P, Mode::PA}) ? plain(1, 2, 8) : NONE;
    case Mode::PA:
      return v == V::ImageLumaA8 && m == Mode::PA ? plain(2, 2, 8) : NONE;
    case Mode::CMYK:
      // The counts equal those of RGBA; only the tag tells the two apart.
      return v == V::ImageRgba8 && no_mode_or_in(mode, {Mode::CMYK})
                 ? PutAlphaShape{4, 4, 4, PutAlphaTag::CmykInput}
                 : NONE;
    default: return NONE;
  }
}

PutAlphaShape put_alpha_data_shape(const raster::DynamicImage& image,
                                   const raster::DynamicImage& alpha, Mode kind,
                                   const ModeText& mode) {
  if (alpha.variant() != V::ImageLuma8 || alpha.dimensions() != image.dimensions()) return {};
  return put_alpha_shape(image.variant(), kind, mode);
}

bool simd_alpha_composite_operands_supported(const raster::DynamicImage& image,
                                             const SharedImage& operand, const ModeText& mode) {
  Mode expected;
  if (image.variant() == V::ImageLumaA8)
    expected = Mode::LA;
  else if (image.variant() == V::ImageRgba8)
    expected = Mode::RGBA;
  else
    return false;
  // A missing mode is accepted and the storage decides; a stated one must agree with it.
  if (mode && mode != expected) return false;
  const auto pixels = mul32(image.width(), image.height());
  // One to seven pixels are refused while an empty image is accepted: 7 by 1 fails, 8 by 1 and 0
  // by 5 pass.
  if (!pixels || (*pixels != 0 && *pixels < 8) || !operand) return false;
  return mode_of(*operand) == expected && size_is(*operand, image.width(), image.height());
}

std::optional<CopyCounts> copy_native_bytes(std::span<const std::uint8_t> source,
                                            std::span<std::uint8_t> destination) {
  // Must precede the copy, since copy_blocks receives a single length for both buffers.
  if (source.size() != destination.size()) return std::nullopt;
  const auto c = copy_blocks(source.data(), destination.data(), source.size());
  return CopyCounts{c.blocks, c.tail};
}

}  // namespace quarne::compute::pool_simd
