// Read-only analyses of an image: its samples as bytes, extrema, statistics
// and entropy. Nothing here changes an image; all of it may run with the
// interpreter lock released, any number at once on one image.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/image/stat_result.h"

namespace quarne::image {

// The samples of the image, or of one band, as bytes in row order.
Result<Bytes> getdata(const Image& image, std::optional<std::int32_t> band);

// Extrema of the 32-bit words of "F" and "I" storage; none without a word.
// The float scan starts at the first word, even NaN; a later value replaces
// the minimum unless the minimum is smaller or the value is NaN (the maximum
// likewise), so NaN never wins against a number.
std::optional<std::pair<double, double>> float_extrema(std::span<const std::uint8_t> bytes);
std::optional<std::pair<std::int32_t, std::int32_t>> int_extrema(std::span<const std::uint8_t> bytes);
ZudError no_float_samples();
ZudError no_int_samples();
ZudError no_i16_samples();

// Per-band (min, max) of an image as the extrema method reports them.
struct NoExtrema {
  std::uint32_t bands;  // an image without pixels: None, or that many Nones
};
using IntRange = std::pair<std::int64_t, std::int64_t>;
using FloatRange = std::pair<double, double>;
using BandRanges = std::vector<IntRange>;  // more than one band
using Extrema = std::variant<NoExtrema, IntRange, FloatRange, BandRanges>;
Result<Extrema> getextrema(const Image& image);

// Statistics of a histogram cut into bands of 256 bins (the last may be
// shorter).
StatResult stat_from_histogram(std::span<const double> histogram);

// The statistics method: with a mask over the masked histogram, without one
// from the image's own bands ("F" and "I" binned between their extrema).
Result<StatResult> stat_with_mask(const Image& image, const std::optional<Image>& mask);

// Entropy in bits of the histogram of every band together, optionally only
// where the mask is set; -0.0 without a counted sample.
Result<double> entropy_with_mask(const Image& image, const std::optional<Image>& mask);

}  // namespace quarne::image
