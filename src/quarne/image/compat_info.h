// The info entries the host package expects of an image in its current
// state, and the part of them a mode conversion keeps. Fixed per format;
// nothing is parsed from the file again and nothing is computed.
#pragma once
#include <string_view>

#include "quarne/image/image.h"
#include "quarne/image/info_value.h"

namespace quarne::image {

ImageInfoEntries compatibility_entries(const Image& img);
ImageInfoEntries converted_compatibility_entries(const Image& img, std::string_view target_mode);

}  // namespace quarne::image
