// Mode conversion: the one entry for turning an image into another mode,
// lazily where the result depends on each pixel alone, at once otherwise.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/mode.h"
#include "quarne/ops/params.h"

namespace quarne::convert {

using Matrix = std::optional<std::vector<double>>;
using DitherText = std::optional<std::string>;

// 0 none, 1 Floyd-Steinberg; absent gives 1.
Result<std::uint8_t> parse_dither(const DitherText& dither);
// The explicit mode text a lazy conversion to `mode` keeps, if any.
std::optional<Mode> explicit_mode_for(Mode mode);
// "F", "I", "P", "PA", "HSV", "CMYK" and "YCbCr".
bool is_nonstandard_mode(Mode mode);

// A new image in `mode`; the receiver is only read. The text form is the
// caller's: an unknown text is an error of the conversion.
Result<Image> convert(const Image& img, Mode mode, const Matrix& matrix = std::nullopt,
                      const DitherText& dither = std::nullopt);
Result<Image> convert(const Image& img, std::string_view mode, const Matrix& matrix = std::nullopt,
                      const DitherText& dither = std::nullopt);

}  // namespace quarne::convert
