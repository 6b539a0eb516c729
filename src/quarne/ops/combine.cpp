/*
 * Builds images from several others: merge joins single bands into one image, and composite mixes
 * two images through a mask. Both put their questions to the inputs through ask_in_call_order,
 * then compare modes and sizes, and at the end push one operation onto a clone or a converted
 * copy. The pushed operation does not settle everything, so explicit mode and palette are written
 * onto the new pipeline node afterwards.
 */
#include "quarne/ops/combine.h"

#include <memory>
#include <optional>
#include <string>

#include "quarne/color/convert.h"
#include "quarne/image/call_order.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/prediction.h"
#include "quarne/ops/module_fns.h"

namespace quarne::ops::combine {

namespace {

enum class BandRule : std::uint8_t {
  Same,         // one band of exactly the target mode
  GreyOrIndex,  // first band "L" or "P", the others "L"
};

struct MergeTarget {
  Mode mode;
  Mode layout;  // the mode whose layout the merge record fills
  BandRule rule;
  bool keeps_mode;  // the result's mode follows from the operation alone
};

// The layout may differ from the mode: "PA" is filled as "LA" and "I;16" as "I". Rows with
// keeps_mode false get their mode written onto the node by merge.
constexpr MergeTarget MERGE_TARGETS[] = {
    {Mode::One, Mode::One, BandRule::Same, false},
    {Mode::L, Mode::L, BandRule::Same, true},
    {Mode::P, Mode::P, BandRule::Same, false},
    {Mode::I, Mode::I, BandRule::Same, false},
    {Mode::F, Mode::F, BandRule::Same, false},
    {Mode::I16, Mode::I, BandRule::Same, false},
    {Mode::I16L, Mode::I, BandRule::Same, false},
    {Mode::I16B, Mode::I, BandRule::Same, false},
    {Mode::I16N, Mode::I, BandRule::Same, false},
    {Mode::LA, Mode::LA, BandRule::GreyOrIndex, true},
    {Mode::La, Mode::LA, BandRule::GreyOrIndex, false},
    {Mode::PA, Mode::LA, BandRule::GreyOrIndex, false},
    {Mode::RGB, Mode::RGB, BandRule::GreyOrIndex, true},
    {Mode::LAB, Mode::RGB, BandRule::GreyOrIndex, false},
    {Mode::HSV, Mode::HSV, BandRule::GreyOrIndex, false},
    {Mode::YCbCr, Mode::YCbCr, BandRule::GreyOrIndex, false},
    {Mode::RGBA, Mode::RGBA, BandRule::GreyOrIndex, true},
    {Mode::RGBX, Mode::RGBA, BandRule::GreyOrIndex, false},
    {Mode::RGBa, Mode::RGBA, BandRule::GreyOrIndex, false},
    {Mode::CMYK, Mode::CMYK, BandRule::GreyOrIndex, false},
};

// Text that names no mode gives an empty optional, which equals no row, so the result is null.
const MergeTarget* merge_target(std::string_view text) {
  const std::optional<Mode> mode = mode_from_text(text);
  for (const MergeTarget& t : MERGE_TARGETS)
    if (t.mode == mode) return &t;
  return nullptr;
}

}  // namespace

Result<Image> merge(std::string_view mode, std::vector<Image> bands) {
  if (auto ok = module_fns::validate_merge_shape(mode, static_cast<std::uint32_t>(bands.size()));
      !ok) {
    return fail(std::move(ok.error()));
  }
  const MergeTarget* target = merge_target(mode);
  if (!target || bands.empty()) return fail(ZudError::value("wrong number of bands"));
  // The asks point into bands, so the vector must not be changed or moved until ask_in_call_order
  // has returned.
  std::vector<ImageAsks> asks;
  for (const Image& band : bands) asks.push_back({.image = &band, .size = true, .mode = true});
  if (auto r = ask_in_call_order(asks); !r) return fail(std::move(r.error()));

  // Modes of all bands are checked before any sizes are compared, so a mode error wins over a size
  // error.
  for (std::size_t i = 0; i < bands.size(); ++i) {
    auto m = bands[i].mode();
    if (!m) return fail(std::move(m.error()));
    if (target->rule == BandRule::Same) {
      if (*m != target->mode) return fail(ZudError::value("images do not match"));
    } else if (!(*m == Mode::L || (i == 0 && *m == Mode::P))) {
      // A palette band is accepted in first place alone: "P", "L", "L" can form "RGB", but "L",
      // "P", "L" is a mode mismatch.
      return fail(ZudError::value("mode mismatch"));
    }
  }
  auto first = bands[0].size();
  if (!first) return fail(std::move(first.error()));
  for (std::size_t i = 1; i < bands.size(); ++i) {
    auto s = bands[i].size();
    if (!s) return fail(std::move(s.error()));
    if (*s != *first) return fail(ZudError::value("size mismatch"));
  }

  // A palette target over a palette first band keeps that band's palette:
  // its indices pass through unchanged and mean what they meant.
  std::optional<Bytes> palette, palette_alpha;
  // The palette is read now because bands is moved into the shared list below.
  if (mode_palette(target->mode) && bands[0].mode().value_or(Mode::L) == Mode::P) {
    palette = bands[0].extract_palette();
    palette_alpha = bands[0].palette_alpha();
  }
  // The base must be cloned before the move. The first band therefore serves as the base and also
  // stays in the list as item 0.
  Image base = bands[0].clone();
  auto list = std::make_shared<const std::vector<Image>>(std::move(bands));
  Image out = base.push_op(op::Merge{target->layout, std::move(list), std::string(mode)});
  // Without this a "PA" merge would carry nothing but its "LA" layout in the operation; the
  // explicit mode tells the two apart.
  if (!target->keeps_mode) {
    if (PipelineData* d = out.pipeline_mut()) {
      d->explicit_mode = target->mode;
      if (palette) {
        d->palette = std::move(palette);
        d->palette_alpha = std::move(palette_alpha);
      }
    }
  }
  return out;
}

Result<Image> composite(const Image& image1, const Image& image2, const Image& mask) {
  // image1 takes image2's mode, converted once that mode is asked; where
  // image2's steps do not tell it, image1 is computed before image2, as the
  // conversion may compute it.
  std::optional<Image> receiver;
  // Runs as the follow-up to image2's asks and leaves image1, in image2's mode, in receiver. Equal
  // modes need a clone and no conversion.
  const auto receive = [&]() -> Result<void> {
    auto m1 = image1.mode();
    if (!m1) return fail(std::move(m1.error()));
    auto m2 = image2.mode();
    if (!m2) return fail(std::move(m2.error()));
    if (*m1 == *m2) {
      receiver = image1.clone();
      return {};
    }
    auto converted = convert::convert(image1, *m2);
    if (!converted) return fail(std::move(converted.error()));
    receiver = std::move(*converted);
    return {};
  };
  // The pixels of image1 are requested up front only when mode_told(image2) is false. The mask
  // comes last, so a conversion error is returned before the mask is looked at.
  if (auto r = ask_in_call_order({{.image = &image1, .size = true, .mode = true,
                                   .pixels = !mode_told(image2)},
                                  {.image = &image2, .mode = true, .then = receive},
                                  {.image = &mask, .size = true, .mode = true}});
      !r)
    return fail(std::move(r.error()));
  auto s1 = image1.size();
  if (!s1) return fail(std::move(s1.error()));
  auto sm = mask.size();
  if (!sm) return fail(std::move(sm.error()));
  // Only image1 and the mask must agree in size; image2's size is not compared here.
  if (*s1 != *sm) return fail(ZudError::value("images do not match"));

  auto mm = mask.mode();
  if (!mm) return fail(std::move(mm.error()));
  // Records whether the mask has an alpha band of its own: true for "LA", "RGBA" and "RGBa", false
  // for "1" and "L". Other modes are refused.
  bool mask_alpha = false;
  if (mode_in(*mm, {Mode::LA, Mode::RGBA, Mode::RGBa})) {
    mask_alpha = true;
  } else if (!mode_in(*mm, {Mode::One, Mode::L})) {
    return fail(ZudError::value("bad transparency mask"));
  }
  auto m2 = image2.mode();
  if (!m2) return fail(std::move(m2.error()));

  // The receiver is set by the follow-up above, so it may be dereferenced only once the asks have
  // succeeded.
  Image out = receiver->push_op(op::CompositeModule{std::make_shared<const Image>(image2.clone()),
                                                    std::make_shared<const Image>(mask.clone()),
                                                    mask_alpha});
  if (PipelineData* d = out.pipeline_mut()) {
    // The result takes its explicit mode from image2, matching the mode that image1 was converted
    // to.
    d->explicit_mode = image2.explicit_mode();
    if (*m2 == Mode::P) {
      // The palette also follows image2. A "P" image without one gives an empty palette, and for
      // other modes both palette fields are cleared, so nothing from image1 remains in them.
      d->palette = image2.extract_palette().value_or(Bytes{});
      d->palette_alpha = image2.palette_alpha();
    } else {
      d->palette.reset();
      d->palette_alpha.reset();
    }
  }
  return out;
}

}  // namespace quarne::ops::combine
