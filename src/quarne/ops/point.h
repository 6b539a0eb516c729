// Point operations as seen from the fronts: per-band byte tables recorded as
// Eval, and the two eager forms, a linear map of 16-bit, 32-bit integer and
// float samples and a float table that turns 8-bit grey into "F".
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops::module_fns {

// Appends Eval with a shared copy of table (256 entries per band, band after
// band); the table is not judged here.
Image eval(const Image& image, std::span<const std::uint8_t> table);

// A table of 256 × n entries as it is, or a 256-entry table repeated n times.
Result<Image> eval_replicated(const Image& image, std::span<const std::uint8_t> table,
                              std::uint32_t n);
// eval_replicated with the band count of the image's mode.
Result<Image> eval_replicated_for_image(const Image& image, std::span<const std::uint8_t> table);

// v -> v × scale + offset on an "I", "F" or 16-bit grey image, computed at
// once into a new image of the same mode.
Result<Image> eval_point_transform(const Image& image, double scale, double offset);

// Each 8-bit value v of a "1", "L" or "P" image (palette indices for "P")
// becomes the float nearest table[v] in a new "F" image, computed at once.
Result<Image> eval_float_table(const Image& image, std::span<const double> table);

}  // namespace quarne::ops::module_fns
