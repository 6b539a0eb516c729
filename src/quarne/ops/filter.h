// The filter front: which named filters an image's mode admits, and the
// built-in named kernels recorded as Filter3x3 or Filter5x5 operations.
#pragma once
#include <string_view>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops::filter {

// ValueError "image has wrong mode" or "cannot filter palette images" when
// the image's mode refuses the named filter; nothing is recorded.
Result<void> validate_filter(const Image& image, std::string_view name);

// validate_filter, then filter_push.
Result<Image> filter(const Image& image, std::string_view name);

// The built-in kernel of that name appended to the image's chain, without a
// mode test; NotImplementedError for a name outside the table.
Result<Image> filter_push(const Image& image, std::string_view name);

}  // namespace quarne::ops::filter
