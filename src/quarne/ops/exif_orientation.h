// Turning an image upright by the orientation its EXIF records.
#pragma once
#include <optional>

#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/ops/exif_block.h"

namespace quarne::ops::imageops {

// The image turned upright by its EXIF orientation, computed, with the
// orientation entry removed from its EXIF; none when no turn is needed.
Result<std::optional<Image>> exif_transpose(const Image& image);

}  // namespace quarne::ops::imageops
