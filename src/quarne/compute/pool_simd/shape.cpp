/*
 * Answers layout questions from a storage kind and a mode, so that a batch can be checked without
 * pixels. Most queries turn the kind back into a storage and ask the table used for images, which
 * keeps the two kinds of answer in step; a few narrow the accepted modes first. The products at
 * the end guard sizes against overflow before they are relied on.
 */
#include "quarne/compute/pool_simd/shape.h"

#include <algorithm>

#include "quarne/compute/pool_simd/kernel_common.h"

namespace quarne::compute::pool_simd {

SimdShape shape_of(const raster::DynamicImage& image) {
  const auto index = static_cast<std::uint8_t>(image.variant());
  // Storages numbered above 5 collapse into 5, so they can no longer be told apart.
  return {image.width(), image.height(), std::min(index, SHAPE_KIND_OTHER)};
}

raster::DynamicVariant shape_variant(std::uint8_t kind) {
  // ImageLumaA16 (5) is refused by every table, as "any other storage" is.
  return static_cast<raster::DynamicVariant>(std::min(kind, SHAPE_KIND_OTHER));
}

std::optional<std::uint8_t> shape_native_byte_channels(std::uint8_t kind, const ModeText& mode) {
  return native_byte_layout(shape_variant(kind), mode);
}

bool shape_native_filter_byte_channels(std::uint8_t kind, const ModeText& mode) {
  return native_filter_byte_layout(shape_variant(kind), mode);
}

std::optional<std::uint8_t> shape_native_copy_channels(std::uint8_t kind, const ModeText& mode) {
  return native_copy_layout(shape_variant(kind), mode);
}

std::optional<std::uint8_t> shape_native_chops_channels(std::uint8_t kind, const ModeText& mode) {
  // Four-band storage accepts fewer modes here than the copy table may; an absent mode skips this
  // test and is left to the table.
  if (kind == 3 && mode &&
      !mode_in(mode, {Mode::RGBA, Mode::CMYK, Mode::RGBa, Mode::RGBX}))
    return std::nullopt;
  return native_copy_layout(shape_variant(kind), mode);
}

std::optional<std::uint8_t> shape_native_identity_copy_channels(std::uint8_t kind,
                                                                const ModeText& mode) {
  if (mode == Mode::RGBX) return std::nullopt;
  return native_copy_layout(shape_variant(kind), mode);
}

std::optional<std::uint8_t> shape_draw_channels(std::uint8_t kind, const ModeText& mode) {
  return native_draw_layout(shape_variant(kind), mode);
}

std::optional<std::uint8_t> shape_native_rotate_channels(std::uint8_t kind, const ModeText& mode) {
  return native_rotate_layout(shape_variant(kind), mode);
}

std::optional<AlphaLayout> native_fit_layout_for_shape(std::uint8_t kind, const ModeText& mode) {
  return native_fit_layout_for_image(shape_variant(kind), mode);
}

std::optional<std::uint8_t> kind_table(std::uint8_t kind, const ModeText& mode,
                                       std::initializer_list<Mode> k0,
                                       std::initializer_list<Mode> k1,
                                       std::initializer_list<Mode> k2,
                                       std::initializer_list<Mode> k3) {
  const std::initializer_list<Mode>* lists[] = {&k0, &k1, &k2, &k3};
  // The range test must come first, since it guards the index into the four lists.
  if (kind > 3 || !no_mode_or_in(mode, *lists[kind])) return std::nullopt;
  // Kinds 0 to 3 are ordered by band count, so kind 2 gives 3 channels.
  return static_cast<std::uint8_t>(kind + 1);
}

bool product32(const SimdShape& s, std::uint64_t c) {
  // pixels() cannot overflow, being a 64-bit product of two 32-bit sides. An empty shape gives 0
  // and is refused.
  const auto n = mul32(s.pixels(), c);
  return n && *n != 0;
}

std::optional<std::uint32_t> mul32(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p;
  // 65,535 × 65,537 is exactly UINT32_MAX and passes; 65,536 × 65,536 is one more and gives none.
  if (__builtin_mul_overflow(a, b, &p) || p > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(p);
}

std::optional<std::uint64_t> mul64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p;
  if (__builtin_mul_overflow(a, b, &p)) return std::nullopt;
  return p;
}

bool filled32(const raster::DynamicImage& image, std::uint64_t c) {
  const auto p = mul32(image.width(), image.height());
  // The last term asks only whether the product fits, not its value, so a c of 0 passes here
  // though product32 refuses it.
  return image.width() != 0 && image.height() != 0 && p && mul32(*p, c);
}

bool exact_length_for(const raster::DynamicImage& image, std::uint64_t c) {
  // Widening the width first keeps the pixel count exact, leaving only the multiplication by c to
  // check. An empty image passes when its byte length is 0.
  const auto n = mul64(std::uint64_t{image.width()} * image.height(), c);
  return n && image_byte_length(image) == *n;
}

}  // namespace quarne::compute::pool_simd
