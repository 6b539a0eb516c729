// Checks and recording behind the image-ops module functions that change
// tones: invert, equalize, autocontrast, solarize, posterize, grayscale and
// colorize, with the mask and mode rules they share.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops::imageops {

// The mask argument: none, an image, or the type name of an object that
// carries no image (kept to word the error).
struct MaskTypeName {
  std::string name;
};
using ImageOpsMask = std::variant<std::monostate, Image, MaskTypeName>;

// A type name fails with AttributeError "'{name}' object has no attribute
// 'load'"; an image must be "1" or "L" and of the image's size.
Result<void> validate_imageops_mask(const Image& image, const ImageOpsMask& mask);
// "L" and "RGB" pass; "P" is not implemented; every other mode is an OsError.
Result<void> validate_autocontrast_mode(const Image& image);

Result<Image> invert(const Image& image);
Result<Image> equalize(const Image& image, const ImageOpsMask& mask);
Result<Image> autocontrast(const Image& image, double cutoff, const ImageOpsMask& mask);

// The threshold as converted: a number, or the flags i < threshold for i in 0..255.
using SolarizeThreshold = std::variant<double, std::array<bool, 256>>;
Result<Image> solarize(const Image& image, const SolarizeThreshold& threshold);
Result<Image> posterize(const Image& image, std::uint8_t bits);
Result<Image> grayscale(const Image& image);

// AssertionError (no message) for a mode other than "L".
Result<void> validate_colorize_mode(const Image& image);
Result<Image> colorize(const Image& image, Rgb8 black, Rgb8 white, std::optional<Rgb8> mid,
                       std::uint8_t blackpoint, std::uint8_t midpoint, std::uint8_t whitepoint);

}  // namespace quarne::ops::imageops
