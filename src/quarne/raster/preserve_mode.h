// Brings a back end's result back to the storage layout its source had.
#pragma once
#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::image {

// Results over 16-bit and float sources come back unchanged; for the 8-bit
// sources the result is converted to the source's layout (grey takes red).
Result<raster::DynamicImage> preserve_mode(raster::DynamicVariant source,
                                           raster::DynamicImage result);

}  // namespace quarne::image
