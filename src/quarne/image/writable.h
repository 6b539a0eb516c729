// Storage an image may write in place: pixels and index planes created
// writable and held by that image alone. Anything shared with another image
// (or created read-only) is copied before the first write, so no other
// image ever sees the change.
#pragma once
#include <memory>

#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/dynamic.h"

namespace quarne::image {

// Handles over new storage that the writers below take over without a copy
// while only one image holds them.
SharedPixels writable_pixels(raster::DynamicImage pixels);
std::shared_ptr<const raster::Luma8Buffer> writable_plane(raster::Luma8Buffer plane);

// The loaded storage of an image, private to it and writable: shared or
// read-only storage is copied first. Fails unless the image is loaded.
Result<raster::DynamicImage*> writable_storage(Image& img);

// The index plane of a paletted image, private to it and writable, on the
// same terms; the image's cached pixels of the plane are dropped, as the
// caller is about to change it. Fails unless the image is paletted.
Result<raster::Luma8Buffer*> writable_indices(Image& img);

}  // namespace quarne::image
