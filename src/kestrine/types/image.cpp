/*
 * Checks that decoded images are consistent and supplies the facts about pixel modes that the
 * checks rely on. One table gives each mode its name, pixel size and colour type; buffer sizes are
 * tested first, then colour type, then the palette and its indices. The with_ methods attach
 * records without checking them, so validate() belongs after them.
 */
#include "kestrine/types/image.h"

#include "common/checked.h"

namespace kestrine {

namespace {
struct ModeRow {
  std::string_view name;
  std::uint32_t bytes;
  ColorType color;
};
// Rows follow the order of ImageMode. L1 has 0 bytes because eight pixels share one, so its size
// needs a separate formula. P8 maps to L8, as its stored samples are single bytes.
constexpr std::array<ModeRow, 15> MODES = {{
    {"L1", 0, ColorType::L8},
    {"P8", 1, ColorType::L8},
    {"L8", 1, ColorType::L8},
    {"La8", 2, ColorType::La8},
    {"Rgb8", 3, ColorType::Rgb8},
    {"Rgba8", 4, ColorType::Rgba8},
    {"Cmyk8", 4, ColorType::Cmyk8},
    {"L16", 2, ColorType::L16},
    {"La16", 4, ColorType::La16},
    {"Rgb16", 6, ColorType::Rgb16},
    {"Rgba16", 8, ColorType::Rgba16},
    {"Rgb32F", 12, ColorType::Rgb32F},
    {"Rgba32F", 16, ColorType::Rgba32F},
    {"F32", 4, ColorType::L32F},
    {"I32", 4, ColorType::L32I},
}};
constexpr std::array<std::string_view, 13> COLOR_NAMES = {
    "L8", "La8", "Rgb8", "Rgba8", "Cmyk8", "L16", "La16",
    "Rgb16", "Rgba16", "Rgb32F", "Rgba32F", "L32F", "L32I"};

ImageError palette_error() { return ImageError::parameter(std::nullopt, "invalid indexed palette"); }
}  // namespace

std::string_view debug_name(ColorType c) { return COLOR_NAMES.at(static_cast<std::size_t>(c)); }
std::string_view debug_name(ImageMode m) { return MODES.at(static_cast<std::size_t>(m)).name; }
std::uint32_t bytes_per_pixel(ImageMode m) { return MODES.at(static_cast<std::size_t>(m)).bytes; }
ColorType expected_color_type(ImageMode m) { return MODES.at(static_cast<std::size_t>(m)).color; }

ImageResult<void> ImagePalette::validate(std::size_t rgb_len, std::size_t alpha_len) {
  // The cap of 768 bytes is 256 entries, all that a one-byte index can reach. With 12 colour bytes
  // there are 4 entries, so at most 4 alpha bytes pass.
  if (rgb_len == 0 || rgb_len % 3 != 0 || rgb_len > 768 || alpha_len > rgb_len / 3)
    return std::unexpected(palette_error());
  return {};
}

ImageResult<ImagePalette> ImagePalette::create(Bytes rgb, Bytes alpha) {
  // Sizes are checked before the buffers are moved from.
  if (auto ok = validate(rgb.size(), alpha.size()); !ok) return std::unexpected(ok.error());
  return ImagePalette{std::move(rgb), std::move(alpha)};
}

ImageResult<void> PixelsView::validate() const {
  std::uint64_t expected = 0;
  if (mode == ImageMode::L1) {
    // Rows round up to whole bytes: width 10 and height 3 need 2 bytes per row, 6 in all. In 64
    // bits this product cannot overflow.
    expected = std::uint64_t{height} * ((std::uint64_t{width} + 7) / 8);
  } else {
    // Two 32-bit sides fit in 64 bits, but the further factor of up to 16 bytes may not, hence the
    // checked product.
    auto n = common::checked_mul<std::uint64_t>(width, height, bytes_per_pixel(mode));
    if (!n) return std::unexpected(
        ImageError::dimensions(std::nullopt, "decoded pixel byte length overflows"));
    expected = *n;
  }
  // Zero sides need their own test, since an empty buffer would match an expected size of 0.
  if (width == 0 || height == 0 || pixels.size() != expected)
    return std::unexpected(ImageError::dimensions(
        std::nullopt, "decoded dimensions and pixel byte length do not agree"));
  return {};
}

ImageResult<void> DecodedImage::validate() const {
  if (auto ok = view().validate(); !ok) return ok;
  if (color_type != expected_color_type(mode))
    return std::unexpected(
        ImageError::parameter(std::nullopt, "decoded color type does not match its byte mode"));
  // A P8 image without a palette is accepted, and its indices are then not checked.
  if (!palette) return {};
  if (mode != ImageMode::P8)
    return std::unexpected(
        ImageError::parameter(std::nullopt, "only indexed images may carry a palette"));
  if (auto ok = ImagePalette::validate(palette->rgb.size(), palette->alpha.size()); !ok)
    return ok;
  const std::size_t entries = palette->entry_count();
  for (std::uint8_t p : pixels) {
    // With 4 entries, indices 0 to 3 pass and 4 fails.
    if (p >= entries)
      return std::unexpected(
          ImageError::parameter(std::nullopt, "palette index is outside the retained palette"));
  }
  return {};
}

// Callable only on an rvalue, so calls chain by moving the image along. An empty optional removes
// the palette already there.
DecodedImage DecodedImage::with_palette(std::optional<ImagePalette> p) && {
  palette = std::move(p);
  return std::move(*this);
}
// Replaces the existing list; nothing is appended.
DecodedImage DecodedImage::with_metadata(std::vector<MetadataEntry> m) && {
  metadata = std::move(m);
  return std::move(*this);
}
DecodedImage DecodedImage::with_opaque_blocks(std::vector<OpaqueBlock> b) && {
  opaque_blocks = std::move(b);
  return std::move(*this);
}
DecodedImage DecodedImage::with_source_color(SourceColor c) && {
  source_color = std::move(c);
  return std::move(*this);
}

}  // namespace kestrine
