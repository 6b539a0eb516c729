// Laying an image with alpha over another: the whole-image front records one
// AlphaComposite; the offset form cuts, composes and pastes back.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops {

// Both images "LA" or both "RGBA", of one size. `dest` is replaced by the new
// node; unchanged on any error.
Result<void> alpha_composite(Image& dest, const Image& overlay);

// A coordinate list as the caller gave it; none when it was not a sequence of integers.
using CoordList = std::optional<std::vector<std::int64_t>>;

// `im`'s box `source` (two items: the top-left corner) composed over `dest`
// at `dest_xy`. `dest` changes only in the last step.
Result<void> alpha_composite_public(Image& dest, const Image& im, const CoordList& dest_xy,
                                    const CoordList& source);

}  // namespace quarne::ops
