#include "quarne/image/bands.h"

#include <array>
#include <initializer_list>

#include "quarne/image/decoded.h"

namespace quarne::image {

namespace {

struct ModeBands {
  std::string_view mode;
  std::array<std::string_view, 4> bands;
  std::uint8_t count;
};

constexpr ModeBands BAND_TABLE[] = {
    {"1", {"1"}, 1},         {"F", {"F"}, 1},
    {"I", {"I"}, 1},         {"P", {"P"}, 1},
    {"L", {"L"}, 1},         {"I;16", {"I"}, 1},
    {"I;16L", {"I"}, 1},     {"I;16B", {"I"}, 1},
    {"I;16N", {"I"}, 1},     {"LA", {"L", "A"}, 2},
    {"La", {"L", "a"}, 2},   {"PA", {"P", "A"}, 2},
    {"RGB", {"R", "G", "B"}, 3},       {"HSV", {"H", "S", "V"}, 3},
    {"LAB", {"L", "A", "B"}, 3},       {"YCbCr", {"Y", "Cb", "Cr"}, 3},
    {"RGBA", {"R", "G", "B", "A"}, 4}, {"RGBa", {"R", "G", "B", "a"}, 4},
    {"RGBX", {"R", "G", "B", "X"}, 4}, {"CMYK", {"C", "M", "Y", "K"}, 4},
};

const ModeBands* find_bands(std::string_view mode) {
  for (const auto& e : BAND_TABLE)
    if (e.mode == mode) return &e;
  return nullptr;
}

// The checks both alpha writers make of the receiving image's mode.
Result<PixelMode> alpha_target_mode(const Image& img) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (auto target = putalpha_conversion_target(*mode))
    return fail(ZudError::value("conversion from " + *mode + " to " + std::string(*target) +
                                " not supported"));
  auto pm = PixelMode::from_name(*mode);
  if (!pm) return fail(ZudError::value("unsupported putalpha mode: " + *mode));
  return *pm;
}

}  // namespace

std::vector<std::string_view> band_names(std::string_view mode) {
  const ModeBands* e = find_bands(mode);
  if (!e) return {};
  return {e->bands.begin(), e->bands.begin() + e->count};
}

Result<std::vector<std::string>> getbands(const Image& img) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  std::vector<std::string> out;
  for (auto b : band_names(*mode)) out.emplace_back(b);
  return out;
}

std::uint32_t quarne_band_count(std::string_view mode) {
  const ModeBands* e = find_bands(mode);
  return e ? e->count : 4;
}

std::optional<std::string_view> putalpha_conversion_target(std::string_view mode) {
  for (std::string_view m : {"1", "F", "I", "I;16", "I;16L", "I;16B", "I;16N"})
    if (mode == m) return "LA";
  if (mode == "HSV" || mode == "YCbCr") return "RGBA";
  return std::nullopt;
}

Result<Image> getchannel(const Image& img, std::uint32_t band) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (*mode == "F" || *mode == "I") return fail(ZudError::value("image has wrong mode"));
  auto pixels = img.materialized_shared();
  if (!pixels) return fail(std::move(pixels.error()));
  if (band >= (*pixels)->channels()) return fail(ZudError::value("band index out of range"));
  if (img.has_palette_mode()) return img.copy();
  return img.push_op(op::ExtractBand{.band = static_cast<std::uint8_t>(band)});
}

Result<void> putalpha(Image& img, std::uint8_t alpha) {
  auto pm = alpha_target_mode(img);
  if (!pm) return fail(std::move(pm.error()));
  img = img.push_op(op::PutAlpha{.alpha = alpha, .mode = *pm});
  return {};
}

Result<void> putalpha_data(Image& img, const Image& alpha) {
  auto alpha_pixels = pixels_for_ops(alpha);
  if (!alpha_pixels) return fail(std::move(alpha_pixels.error()));
  auto alpha_mode = alpha.mode();
  if (!alpha_mode) return fail(std::move(alpha_mode.error()));
  if (*alpha_mode != "L" && *alpha_mode != "1") return fail(ZudError::value("illegal image mode"));
  auto size = img.size();
  if (!size) return fail(std::move(size.error()));
  if (*size != (*alpha_pixels)->dimensions()) return fail(ZudError::value("images do not match"));
  auto grey = (*alpha_pixels)->to_luma8();
  if (!grey) return fail(std::move(grey.error()));
  auto pm = alpha_target_mode(img);
  if (!pm) return fail(std::move(pm.error()));
  op::PutAlphaData rec;
  rec.mode = *pm;
  rec.alpha = std::make_shared<const raster::DynamicImage>(std::move(*grey));
  img = img.push_op(std::move(rec));
  return {};
}

}  // namespace quarne::image
