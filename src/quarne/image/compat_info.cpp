#include "quarne/image/compat_info.h"

#include "quarne/color/lab.h"
#include "quarne/image/open.h"
#include "quarne/image/palette.h"

namespace quarne::image {

namespace {

using kestrine::ImageFormat;

ImageInfoValue int_value(std::int64_t v) { return {v}; }
ImageInfoValue pair(std::int64_t a, std::int64_t b) { return {InfoIntTuple{{a, b}}}; }

// The image's own format, else the one in its chain root's header record.
std::optional<ImageFormat> described_format(const Image& img) {
  if (img.format()) return img.format();
  if (auto info = image_info(img)) return info->format;
  return std::nullopt;
}

// Whether the pixels exist without computing them.
bool pixels_exist(const Image& img) {
  const SharedCell* cell = nullptr;
  if (const auto* e = img.encoded()) cell = &e->pixels;
  else if (const auto* p = img.pipeline()) cell = &p->pixels;
  else return true;
  const auto* content = (*cell)->peek();
  return content && content->has_value();
}

ImageInfoValue transparency_value(const PendingTransparency& t) {
  if (const auto* i = std::get_if<std::uint8_t>(&t)) return int_value(*i);
  return {std::get<Bytes>(t)};
}

void format_entries(ImageFormat f, const Image& img, ImageInfoEntries& out) {
  switch (f) {
    case ImageFormat::Jpeg: {
      out.emplace_back("jfif", int_value(257));
      out.emplace_back("jfif_version", pair(1, 1));
      out.emplace_back("jfif_unit", int_value(0));
      out.emplace_back("jfif_density", pair(1, 1));
      Bytes exif = getexif(img);
      if (!exif.empty()) {
        out.emplace_back("dpi", pair(72, 72));
        out.emplace_back("exif", ImageInfoValue{std::move(exif)});
      }
      break;
    }
    case ImageFormat::Gif:
      out.emplace_back("version", ImageInfoValue{ImageInfoEntries{
                                      {"kind", {std::string("bytes")}},
                                      {"encoding", {std::string("base64")}},
                                      {"data", {std::string("R0lGODdh")}}}});
      out.emplace_back("background", int_value(0));
      break;
    case ImageFormat::Bmp:
      out.emplace_back("dpi", ImageInfoValue{std::vector<double>{96.01194815354799,
                                                                 96.01194815354799}});
      out.emplace_back("compression", int_value(0));
      break;
    case ImageFormat::WebP:
      out.emplace_back("loop", int_value(1));
      out.emplace_back("background", ImageInfoValue{InfoIntTuple{{255, 255, 255, 255}}});
      if (pixels_exist(img)) {
        out.emplace_back("timestamp", int_value(0));
        out.emplace_back("duration", int_value(0));
      }
      break;
    case ImageFormat::Tiff:
      out.emplace_back("compression", ImageInfoValue{std::string("raw")});
      out.emplace_back("dpi", ImageInfoValue{std::vector<std::int64_t>{1, 1}});
      out.emplace_back("resolution", ImageInfoValue{std::vector<std::int64_t>{1, 1}});
      break;
    default: break;
  }
}

}  // namespace

ImageInfoEntries compatibility_entries(const Image& img) {
  ImageInfoEntries out;
  if (auto f = described_format(img)) format_entries(*f, img, out);
  const auto pending = pending_palette_transparency(img);
  if (!std::holds_alternative<std::monostate>(pending))
    out.emplace_back("transparency", transparency_value(pending));
  if (const auto key = color_key(img)) {
    if (image_info(img)->mode == kestrine::ImageMode::Rgb8)
      out.emplace_back("transparency", ImageInfoValue{InfoIntTuple{{(*key)[0], (*key)[1], (*key)[2]}}});
    else
      out.emplace_back("transparency", int_value((*key)[0]));
  }
  if (const auto* p = img.pipeline(); p && p->explicit_mode == Mode::LAB) {
    // The profile of the chain's Lab conversion, else the built-in one.
    auto profile = pipeline_lab_icc_profile(img);
    out.emplace_back("icc_profile",
                     ImageInfoValue{profile ? std::move(*profile) : lab::quarne_lab_icc_profile()});
  }
  return out;
}

ImageInfoEntries converted_compatibility_entries(const Image& img, std::string_view target_mode) {
  ImageInfoEntries out;
  const std::optional<Mode> target = mode_from_text(target_mode);
  const auto pending = pending_palette_transparency(img);
  const bool materialised_or_pa =
      img.loaded() || (img.pipeline() && img.pipeline()->explicit_mode == Mode::PA);
  if (mode_in(target, {Mode::LA, Mode::RGBA}) && materialised_or_pa) {
    if (!std::holds_alternative<std::monostate>(pending))
      out.emplace_back("transparency", transparency_value(pending));
    return out;
  }
  const auto* index = std::get_if<std::uint8_t>(&pending);
  if (!mode_in(target, {Mode::L, Mode::RGB}) || !index) return out;
  const auto palette = img.palette();
  const std::size_t i = *index;
  if (!palette || palette->size() < 3 * i + 3) return out;
  const std::int64_t r = (*palette)[3 * i], g = (*palette)[3 * i + 1], b = (*palette)[3 * i + 2];
  if (target == Mode::RGB)
    out.emplace_back("transparency", ImageInfoValue{InfoIntTuple{{r, g, b}}});
  else
    out.emplace_back("transparency", int_value((r * 19595 + g * 38470 + b * 7471 + 32768) >> 16));
  return out;
}

}  // namespace quarne::image
