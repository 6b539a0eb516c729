// Every band of an image as its own image.
#pragma once
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::image {

// A palette image or a one-band mode: one materialised copy without its file
// format. Otherwise one lazy ExtractBand image per stored channel.
Result<std::vector<Image>> split(const Image& img);

}  // namespace quarne::image
