#include "quarne/image/palette.h"

#include <memory>

#include "quarne/image/image_mode.h"
#include "quarne/image/decoded.h"
#include "quarne/image/open.h"

namespace quarne::image {

namespace {

struct PaletteRawMode {
  std::string_view name;
  std::size_t entry_bytes;
};
constexpr PaletteRawMode PUT_RAW_MODES[] = {{"RGB", 3}, {"RGBA", 4}, {"LA", 2}};

// The alpha list that readers combine with the palette: pending header
// transparency hides the image's own palette alpha.
Bytes reader_alpha(const Image& img) {
  if (!std::holds_alternative<std::monostate>(pending_palette_transparency(img))) return {};
  return img.palette_alpha().value_or(Bytes{});
}

}  // namespace

Result<void> putpalette(Image& img, std::span<const std::uint8_t> data, std::string_view raw_mode) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (!mode_in(*mode, {Mode::L, Mode::P, Mode::LA, Mode::PA}))
    return fail(ZudError::value("illegal image mode"));
  const PaletteRawMode* raw = nullptr;
  for (const auto& r : PUT_RAW_MODES)
    if (r.name == raw_mode) raw = &r;
  if (!raw) return fail(ZudError::value("unrecognized raw mode"));
  const std::size_t entries = data.size() / raw->entry_bytes;
  if (entries > 256) return fail(ZudError::value("invalid palette size"));

  Bytes palette, alpha;
  palette.reserve(entries * 3);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint8_t* e = data.data() + i * raw->entry_bytes;
    if (raw->entry_bytes == 2) {
      palette.insert(palette.end(), {e[0], e[0], e[0]});
      alpha.push_back(e[1]);
    } else {
      palette.insert(palette.end(), {e[0], e[1], e[2]});
      if (raw->entry_bytes == 4) alpha.push_back(e[3]);
    }
  }

  const auto format = img.format();
  auto info = image_info(img);
  auto exif = exif_metadata(img);
  auto pixels = pixels_for_ops(img);
  if (!pixels) return fail(std::move(pixels.error()));

  if (mode_in(*mode, {Mode::L, Mode::P})) {
    auto plane = (*pixels)->to_luma8();
    if (!plane) return fail(std::move(plane.error()));
    Image out(Image::Variant(std::in_place_type<PalettedData>));
    auto& d = std::get<PalettedData>(out.variant_mut());
    d.indices = std::make_shared<const raster::Luma8Buffer>(std::move(*plane));
    d.palette = std::move(palette);
    d.palette_alpha = std::move(alpha);
    d.exif = std::move(exif);
    d.info = std::move(info);
    d.index_pixels = pipeline_mode_cache();
    d.format = format;
    img = std::move(out);
    return {};
  }
  auto grey_alpha = (*pixels)->to_luma_alpha8();
  if (!grey_alpha) return fail(std::move(grey_alpha.error()));
  LoadedData d;
  d.explicit_mode = Mode::PA;
  d.palette = std::move(palette);
  d.palette_alpha = std::move(alpha);
  d.exif = std::move(exif);
  d.info = std::move(info);
  d.pixels = std::make_shared<const raster::DynamicImage>(std::move(*grey_alpha));
  d.format = format;
  d.image_mode = kestrine::ImageMode::La8;
  img = Image(std::move(d));
  return {};
}

std::optional<Bytes> getpalette_rgba(const Image& img) {
  auto palette = img.extract_palette();
  if (!palette) return std::nullopt;
  const Bytes alpha = reader_alpha(img);
  const std::size_t entries = palette->size() / 3;
  Bytes out;
  out.reserve(entries * 4);
  for (std::size_t j = 0; j < entries; ++j) {
    out.insert(out.end(), {(*palette)[3 * j], (*palette)[3 * j + 1], (*palette)[3 * j + 2],
                           j < alpha.size() ? alpha[j] : std::uint8_t{255}});
  }
  return out;
}

Result<std::optional<Bytes>> getpalette_with_input(const Image& img,
                                                   std::optional<std::string_view> raw_mode) {
  const std::string chosen = raw_mode ? std::string(*raw_mode) : palette_mode(img).value_or("RGB");
  auto palette = img.extract_palette();
  if (!palette) {
    auto mode = img.mode();
    if (!mode) return fail(std::move(mode.error()));
    if (mode_in(*mode, {Mode::P, Mode::PA})) return Bytes{};
    return std::nullopt;
  }
  const Bytes alpha = reader_alpha(img);
  const std::size_t entries = palette->size() / 3;
  if (chosen == "RGB") return std::move(*palette);
  if (chosen == "RGBA") return getpalette_rgba(img);
  if (chosen == "RGBX") {
    if (!alpha.empty()) return fail(ZudError::value("unrecognized raw mode"));
    Bytes out;
    out.reserve(entries * 4);
    for (std::size_t j = 0; j < entries; ++j)
      out.insert(out.end(), {(*palette)[3 * j], (*palette)[3 * j + 1], (*palette)[3 * j + 2], 255});
    return out;
  }
  if (chosen == "R" || chosen == "G" || chosen == "B") {
    const std::size_t channel = chosen == "R" ? 0 : chosen == "G" ? 1 : 2;
    Bytes out(entries);
    for (std::size_t j = 0; j < entries; ++j) out[j] = (*palette)[3 * j + channel];
    return out;
  }
  return fail(ZudError::value("unrecognized raw mode"));
}

std::optional<std::string> palette_mode(const Image& img) {
  if (!img.is_palette_source()) return std::nullopt;
  if (!std::holds_alternative<std::monostate>(pending_palette_transparency(img))) return "RGB";
  const auto alpha = img.palette_alpha();
  return alpha && !alpha->empty() ? "RGBA" : "RGB";
}

bool has_transparency_data(const Image& img) {
  if (auto mode = img.mode(); mode && mode_has_alpha(*mode)) return true;
  if (!std::holds_alternative<std::monostate>(pending_palette_transparency(img))) return true;
  if (color_key(img)) return true;
  if (!img.has_palette_mode()) return false;
  const auto alpha = img.palette_alpha();
  return alpha && !alpha->empty();
}

std::optional<std::array<std::uint16_t, 3>> color_key(const Image& img) {
  const auto info = image_info(img);
  if (!info || !info->color_key) return std::nullopt;
  const auto mode = img.mode();
  if (!mode || *mode != layout_mode(info->mode)) return std::nullopt;
  return info->color_key;
}

PendingTransparency pending_palette_transparency(const Image& img) {
  if (!img.is_palette_source()) return std::monostate{};
  const auto info = image_info(img);
  if (!info || !info->palette || info->palette->alpha.empty()) return std::monostate{};
  const Bytes& alpha = info->palette->alpha;
  std::optional<std::size_t> zero_at;
  for (std::size_t i = 0; i < alpha.size(); ++i) {
    if (alpha[i] == 255) continue;
    if (alpha[i] == 0 && !zero_at) {
      zero_at = i;
      continue;
    }
    return alpha;
  }
  // The header palette has at most 256 entries, so the position fits a byte.
  if (zero_at && *zero_at < 256) return static_cast<std::uint8_t>(*zero_at);
  return alpha;
}

Result<Image> remap_palette_with_source(const Image& img, std::span<const std::uint8_t> dest_map,
                                        std::optional<std::span<const std::uint8_t>> source) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (!mode_in(*mode, {Mode::L, Mode::P})) return fail(ZudError::value("illegal image mode"));
  if (dest_map.size() > 256) return fail(ZudError::value("byte must be in range(0, 256)"));

  Bytes entries;
  std::size_t entry_bytes = 3;
  if (source) {
    entries.assign(source->begin(), source->end());
    if (source->size() > 768) entry_bytes = 4;
  } else if (*mode == Mode::P) {
    entries = img.extract_palette().value_or(Bytes{});
  } else {
    entries.resize(768);
    for (std::size_t i = 0; i < 256; ++i)
      entries[3 * i] = entries[3 * i + 1] = entries[3 * i + 2] = static_cast<std::uint8_t>(i);
  }

  Bytes palette, rgba_alpha;
  for (std::uint8_t d : dest_map) {
    const std::size_t at = std::size_t{d} * entry_bytes;
    if (at + entry_bytes > entries.size()) continue;
    palette.insert(palette.end(), {entries[at], entries[at + 1], entries[at + 2]});
    if (entry_bytes == 4) rgba_alpha.push_back(entries[at + 3]);
  }
  std::optional<Bytes> alpha;
  if (entry_bytes == 4) {
    alpha = std::move(rgba_alpha);
  } else if (!source && *mode == Mode::P) {
    const auto own = img.palette_alpha();
    if (own && !own->empty()) {
      alpha.emplace();
      for (std::uint8_t d : dest_map) alpha->push_back(d < own->size() ? (*own)[d] : 255);
    }
  }

  op::RemapPalette rec;
  rec.dest_map = std::make_shared<const Bytes>(dest_map.begin(), dest_map.end());
  Image out = img.push_op(std::move(rec));
  if (auto* node = out.pipeline_mut()) {
    node->explicit_mode = Mode::P;
    node->palette = std::move(palette);
    node->palette_alpha = std::move(alpha);
  }
  return out;
}

std::optional<Bytes> pipeline_lab_icc_profile(const Image& img) {
  for (const Image* cur = &img; cur;) {
    const auto* node = cur->pipeline();
    if (!node) return std::nullopt;
    if (node->ops.head) {
      const auto ops = node->ops.as_slice();
      for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        if (const auto* lab = it->get_if<op::ConvertLab>())
          return lab->profile ? *lab->profile : Bytes{};
      }
    }
    cur = node->source.get();
  }
  return std::nullopt;
}

}  // namespace quarne::image

namespace quarne::image {

Result<void> apply_transparency(Image& img) {
  const PendingTransparency t = pending_palette_transparency(img);
  if (std::holds_alternative<std::monostate>(t) || !img.is_palette_source()) return {};
  const auto p = img.palette();
  if (!p) return {};
  const std::size_t n = p->size() / 3;
  Bytes a = img.palette_alpha().value_or(Bytes{});
  a.resize(n, 255);
  if (const auto* i = std::get_if<std::uint8_t>(&t)) {
    if (*i >= n) return fail(ZudError::index("list assignment index out of range"));
    a[*i] = 0;
  } else {
    const Bytes& table = std::get<Bytes>(t);
    if (table.size() > n) return fail(ZudError::index("list assignment index out of range"));
    std::copy(table.begin(), table.end(), a.begin());
  }
  const auto without_table = [](std::optional<kestrine::ImageInfo> info) {
    if (info && info->palette) info->palette->alpha.clear();
    return info;
  };
  if (const auto* d = img.paletted()) {
    PalettedData copy = *d;
    copy.palette_alpha = std::move(a);
    copy.info = without_table(std::move(copy.info));
    img = Image(Image::Variant(std::move(copy)));
    return {};
  }
  auto pixels = pixels_for_ops(img);
  if (!pixels) return fail(std::move(pixels.error()));
  auto plane = (*pixels)->to_luma8();
  if (!plane) return fail(std::move(plane.error()));
  Image out(Image::Variant(std::in_place_type<PalettedData>));
  auto& d = std::get<PalettedData>(out.variant_mut());
  d.indices = std::make_shared<const raster::Luma8Buffer>(std::move(*plane));
  d.palette = *p;
  d.palette_alpha = std::move(a);
  d.exif = exif_metadata(img);
  d.info = without_table(image_info(img));
  d.index_pixels = pipeline_mode_cache();
  d.format = img.format();
  img = std::move(out);
  return {};
}

}  // namespace quarne::image
