/*
 * Tone operations run their checks at once, in a fixed order, and then hand the work to the image
 * as a recorded operation through push_op, or as a 256-entry lookup table through eval_replicated.
 * The first failing check decides which error the caller sees, so the order of the checks is part
 * of the behaviour. A mask is checked by validate_imageops_mask before the image's mode is looked
 * at, and is then shared with the operation by pointer. Mode rules differ per function, with
 * l_or_rgb serving those that take just "L" and "RGB".
 */
#include "quarne/ops/imageops.h"

#include <cmath>
#include <memory>
#include <vector>

#include "common/format.h"
#include "quarne/image/call_order.h"
#include "quarne/image/image_mode.h"
#include "quarne/ops/point.h"

namespace quarne::ops::imageops {

namespace {

ZudError unsupported(Mode mode) {
  return ZudError::os(common::format("not supported for mode {}", mode_text(mode)));
}

ZudError palette_not_implemented() { return ZudError::not_implemented("mode P support coming soon"); }

// "P" is not implemented; other modes than "L" and "RGB" are refused.
Result<Mode> l_or_rgb(const Image& image) {
  // The mode is returned so that solarize can pick its band count without asking the image again.
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (*mode == Mode::P) return fail(palette_not_implemented());
  if (*mode != Mode::L && *mode != Mode::RGB) return fail(unsupported(*mode));
  return mode;
}

// Gives the recorded operation its own handle on the mask, so the caller's variant may go away.
// Null stands for no mask. A type name would give null too, so validate_imageops_mask has to run
// first to refuse it.
SharedImage shared_mask(const ImageOpsMask& mask) {
  if (const Image* m = std::get_if<Image>(&mask)) return std::make_shared<const Image>(m->clone());
  return nullptr;
}

}  // namespace

Result<void> validate_imageops_mask(const Image& image, const ImageOpsMask& mask) {
  if (const auto* t = std::get_if<MaskTypeName>(&mask))
    return fail(ZudError::make(ZudError::Kind::AttributeError,
                               common::format("'{}' object has no attribute 'load'", t->name)));
  const Image* m = std::get_if<Image>(&mask);
  if (!m) return {};
  // The image's mode is asked after this by every caller.
  if (auto r = ask_in_call_order({{.image = &image, .size = true, .mode = true},
                                  {.image = m, .size = true, .mode = true}});
      !r)
    return r;
  // The mask's mode is judged before the sizes are compared: an "RGB" mask of the wrong size
  // reports "bad transparency mask", not "images do not match".
  auto mode = m->mode();
  if (!mode) return fail(std::move(mode.error()));
  auto msize = m->size();
  if (!msize) return fail(std::move(msize.error()));
  if (*mode != Mode::One && *mode != Mode::L) return fail(ZudError::value("bad transparency mask"));
  auto size = image.size();
  if (!size) return fail(std::move(size.error()));
  if (*size != *msize) return fail(ZudError::value("images do not match"));
  return {};
}

Result<void> validate_autocontrast_mode(const Image& image) {
  auto mode = l_or_rgb(image);
  if (!mode) return fail(std::move(mode.error()));
  return {};
}

Result<Image> invert(const Image& image) {
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (*mode == Mode::P) return fail(palette_not_implemented());
  if (mode_in(*mode, {Mode::LA, Mode::PA, Mode::RGBA, Mode::CMYK})) return fail(unsupported(*mode));
  return image.push_op(op::Invert{});
}

Result<Image> equalize(const Image& image, const ImageOpsMask& mask) {
  if (auto ok = validate_imageops_mask(image, mask); !ok) return fail(std::move(ok.error()));
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (*mode != Mode::L && *mode != Mode::P && *mode != Mode::RGB) return fail(unsupported(*mode));
  // The masked and the plain form are separate operations; a null pointer from shared_mask selects
  // the plain one.
  if (SharedImage m = shared_mask(mask)) return image.push_op(op::EqualizeMasked{std::move(m)});
  return image.push_op(op::Equalize{});
}

Result<Image> autocontrast(const Image& image, double cutoff, const ImageOpsMask& mask) {
  if (auto ok = validate_imageops_mask(image, mask); !ok) return fail(std::move(ok.error()));
  if (auto ok = validate_autocontrast_mode(image); !ok) return fail(std::move(ok.error()));
  return image.push_op(op::Autocontrast{cutoff, shared_mask(mask)});
}

Result<Image> solarize(const Image& image, const SolarizeThreshold& threshold) {
  auto mode = l_or_rgb(image);
  if (!mode) return fail(std::move(mode.error()));
  // l_or_rgb has ruled out everything but "L" and "RGB", so the choice is between one and three
  // bands. The table describes a single band.
  const std::uint32_t bands = *mode == Mode::L ? 1 : 3;
  std::vector<std::uint8_t> table(256);
  if (const auto* flags = std::get_if<std::array<bool, 256>>(&threshold)) {
    // A set flag keeps the value and a clear one inverts it: with the flag for 200 clear, 200
    // becomes 55.
    for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>((*flags)[i] ? i : 255 - i);
    return module_fns::eval_replicated(image, table, bands);
  }
  const double t = std::get<double>(threshold);
  // Above 255 no sample reaches the threshold, so the table is the identity. It is handled apart
  // because 255.5 would round up to 256, which does not fit the operation's byte. NaN compares
  // false and goes on below.
  if (t > 255) {
    for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i);
    return module_fns::eval_replicated(image, table, bands);
  }
  // For whole i, i < t is the same as i < ceil(t): 127.5 becomes 128, so 127 is below and 128 is
  // not. NaN and negative thresholds become 0, since no sample is below them.
  const double c = std::isnan(t) ? 0.0 : std::ceil(t);
  return image.push_op(op::Solarize{static_cast<std::uint8_t>(c < 0 ? 0 : c)});
}

Result<Image> posterize(const Image& image, std::uint8_t bits) {
  auto mode = l_or_rgb(image);
  if (!mode) return fail(std::move(mode.error()));
  // Bits are clamped to 1..8 and not refused: 0 is recorded as 1 and 12 as 8.
  return image.push_op(op::Posterize{static_cast<std::uint8_t>(bits == 0 ? 1 : bits > 8 ? 8 : bits)});
}

Result<Image> grayscale(const Image& image) {
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (*mode == Mode::La) return fail(ZudError::value("conversion from La to L not supported"));
  return image.push_op(op::Grayscale{});
}

Result<void> validate_colorize_mode(const Image& image) {
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (*mode != Mode::L) return fail(ZudError::make(ZudError::Kind::AssertionError, ""));
  return {};
}

Result<Image> colorize(const Image& image, Rgb8 black, Rgb8 white, std::optional<Rgb8> mid,
                       std::uint8_t blackpoint, std::uint8_t midpoint, std::uint8_t whitepoint) {
  if (auto ok = validate_colorize_mode(image); !ok) return fail(std::move(ok.error()));
  // The midpoint takes part in the order just when a middle colour is given. Points 100, 50, 200
  // pass without one and fail with one. Equal points are in order.
  const bool ordered = mid ? blackpoint <= midpoint && midpoint <= whitepoint : blackpoint <= whitepoint;
  if (!ordered) return fail(ZudError::make(ZudError::Kind::AssertionError, ""));
  return image.push_op(op::Colorize{black, white, blackpoint, midpoint, whitepoint, mid});
}

}  // namespace quarne::ops::imageops
