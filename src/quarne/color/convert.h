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
#include "quarne/ops/params.h"

namespace quarne::convert {

using Matrix = std::optional<std::vector<double>>;
using DitherText = std::optional<std::string>;

Result<ModeCode> parse_mode(std::string_view mode);
// 0 none, 1 Floyd-Steinberg; absent gives 1.
Result<std::uint8_t> parse_dither(const DitherText& dither);
std::optional<std::string> explicit_mode_for(std::string_view mode);
bool is_nonstandard_mode(std::string_view mode);
bool is_luma16_mode(std::string_view mode);

// A new image in `mode`; the receiver is only read.
Result<Image> convert(const Image& img, std::string_view mode, const Matrix& matrix = std::nullopt,
                      const DitherText& dither = std::nullopt);

}  // namespace quarne::convert
