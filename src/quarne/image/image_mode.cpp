/*
 * Translates between codec layouts, file headers, storage variants and modes. A header's mode is
 * its layout's unless the alpha is premultiplied, and the explicit mode is derived from comparing
 * the two. The storage mapping runs the other way, so a loaded image without an explicit mode gets
 * its mode from its storage's layout.
 */
#include "quarne/image/image_mode.h"

namespace quarne {

using kestrine::ImageMode;

Mode layout_mode(ImageMode m) {
  switch (m) {
    case ImageMode::L1: return Mode::One;
    case ImageMode::P8: return Mode::P;
    case ImageMode::L8: return Mode::L;
    case ImageMode::La8:
    // Depth is lost here, so a mode cannot be turned back into its layout.
    case ImageMode::La16: return Mode::LA;
    case ImageMode::Rgb8:
    case ImageMode::Rgb16:
    case ImageMode::Rgb32F: return Mode::RGB;
    case ImageMode::Rgba8:
    case ImageMode::Rgba16:
    case ImageMode::Rgba32F: return Mode::RGBA;
    case ImageMode::Cmyk8: return Mode::CMYK;
    case ImageMode::L16: return Mode::I16;
    case ImageMode::F32: return Mode::F;
    case ImageMode::I32: return Mode::I;
  }
  return Mode::L;
}

Mode info_mode(const kestrine::ImageInfo& info) {
  // Only the 8-bit layouts change; premultiplied Rgba16 still gives "RGBA".
  if (info.source.alpha_mode == kestrine::AlphaMode::Premultiplied) {
    if (info.mode == ImageMode::Rgba8) return Mode::RGBa;
    if (info.mode == ImageMode::La8) return Mode::La;
  }
  return layout_mode(info.mode);
}

std::optional<Mode> loaded_explicit_mode(const kestrine::ImageInfo& info) {
  switch (info.mode) {
    case ImageMode::P8:
    case ImageMode::L1:
    case ImageMode::Cmyk8:
    case ImageMode::F32:
    case ImageMode::I32: return layout_mode(info.mode);
    default: break;
  }
  const Mode mode = info_mode(info);
  // Premultiplied Rgba8 differs and is kept as "RGBa"; plain Rgba8 gives none.
  if (mode != layout_mode(info.mode)) return mode;
  return std::nullopt;
}

ImageMode storage_code(raster::DynamicVariant v) {
  using V = raster::DynamicVariant;
  switch (v) {
    case V::ImageLuma8: return ImageMode::L8;
    case V::ImageLumaA8: return ImageMode::La8;
    case V::ImageRgb8: return ImageMode::Rgb8;
    // Four-byte "I", "F" and "CMYK" pixels also land here, hence their explicit modes.
    case V::ImageRgba8: return ImageMode::Rgba8;
    case V::ImageLuma16: return ImageMode::L16;
    case V::ImageLumaA16: return ImageMode::La16;
    case V::ImageRgb16: return ImageMode::Rgb16;
    case V::ImageRgba16: return ImageMode::Rgba16;
    case V::ImageRgb32F: return ImageMode::Rgb32F;
    case V::ImageRgba32F: return ImageMode::Rgba32F;
  }
  return ImageMode::L8;
}

}  // namespace quarne
