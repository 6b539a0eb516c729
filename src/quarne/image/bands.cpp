/*
 * Answers which bands an image has and records band extraction and alpha writes as new steps on
 * its chain. Modes, sizes and ranges are checked before a step is recorded, so a bad request fails
 * in the call itself. The two alpha writers share one mode check and differ in where the alpha
 * comes from: a constant or a second image.
 */
#include "quarne/image/bands.h"

#include <array>
#include <initializer_list>

#include "quarne/image/call_order.h"
#include "quarne/image/decoded.h"
#include "quarne/mode.h"

namespace quarne::image {

namespace {

// The checks both alpha writers make of the receiving image's mode.
Result<Mode> alpha_target_mode(const Image& img) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  const std::string text(mode_text(*mode));
  // A mode with a conversion target is refused, not converted: HSV fails with a message naming
  // RGBA, and the caller has to convert first.
  if (auto target = putalpha_conversion_target(*mode))
    return fail(ZudError::value("conversion from " + text + " to " + std::string(mode_text(*target)) +
                                " not supported"));
  const std::optional<Mode> pm = traits(*mode).pixel_mode;
  if (!pm) return fail(ZudError::value("unsupported putalpha mode: " + text));
  return *pm;
}

}  // namespace

std::vector<std::string_view> band_names(Mode mode) {
  const ModeTraits& t = traits(mode);
  return {t.band_names.begin(), t.band_names.begin() + t.bands};
}

Result<std::vector<std::string>> getbands(const Image& img) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  std::vector<std::string> out;
  for (auto b : band_names(*mode)) out.emplace_back(b);
  return out;
}

std::optional<Mode> putalpha_conversion_target(Mode mode) {
  if (mode_in(mode, {Mode::One, Mode::F, Mode::I}) || mode_i16(mode)) return Mode::LA;
  if (mode_in(mode, {Mode::HSV, Mode::YCbCr})) return Mode::RGBA;
  return std::nullopt;
}

Result<Image> getchannel(const Image& img, std::uint32_t band) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (mode_in(*mode, {Mode::F, Mode::I})) return fail(ZudError::value("image has wrong mode"));
  auto pixels = img.materialized_shared();
  if (!pixels) return fail(std::move(pixels.error()));
  // Checked before the cast to eight bits below, where band 256 would otherwise turn into band 0.
  // Palette images must pass it too, although they ignore the band.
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
  // Computes the receiver's size and mode before the alpha image is touched, so if both images
  // fail, the receiver's error is the one returned.
  if (auto r = ask_in_call_order({{.image = &img, .size = true, .mode = true}}); !r) return r;
  auto alpha_pixels = pixels_for_ops(alpha);
  if (!alpha_pixels) return fail(std::move(alpha_pixels.error()));
  auto alpha_mode = alpha.mode();
  if (!alpha_mode) return fail(std::move(alpha_mode.error()));
  if (!mode_in(*alpha_mode, {Mode::L, Mode::One})) return fail(ZudError::value("illegal image mode"));
  auto size = img.size();
  if (!size) return fail(std::move(size.error()));
  if (*size != (*alpha_pixels)->dimensions()) return fail(ZudError::value("images do not match"));
  auto grey = (*alpha_pixels)->to_luma8();
  if (!grey) return fail(std::move(grey.error()));
  auto pm = alpha_target_mode(img);
  if (!pm) return fail(std::move(pm.error()));
  op::PutAlphaData rec;
  rec.mode = *pm;
  // The record owns this grey buffer and keeps no reference to the alpha image.
  rec.alpha = std::make_shared<const raster::DynamicImage>(std::move(*grey));
  img = img.push_op(std::move(rec));
  return {};
}

}  // namespace quarne::image
