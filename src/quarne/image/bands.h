// Which bands an image has, single-band extraction and adding an alpha band.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::image {

// Band names of the image's mode.
Result<std::vector<std::string>> getbands(const Image& img);
std::vector<std::string_view> band_names(Mode mode);

// The mode an image must be converted to before it can take an alpha band.
std::optional<Mode> putalpha_conversion_target(Mode mode);

// Records ExtractBand (a palette image gives a copy instead).
Result<Image> getchannel(const Image& img, std::uint32_t band);

// Both replace the image by a node recording the alpha write; the image is
// unchanged on failure.
Result<void> putalpha(Image& img, std::uint8_t alpha);
Result<void> putalpha_data(Image& img, const Image& alpha);

}  // namespace quarne::image
