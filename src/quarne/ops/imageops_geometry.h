// Checks and recording behind the image-ops module functions that change
// geometry: contain, cover, fit, pad, scale, expand, crop_border, flip and
// mirror, with their size rules and the fill colours of pad and expand.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/mode.h"
#include "quarne/ops/resize.h"

namespace quarne::ops::imageops {

using Dims = std::pair<std::uint32_t, std::uint32_t>;

// Rounded half to even, then limited to 0..4294967295 (NaN gives 0).
std::uint32_t rhe(double v);

// (w, h, computed width, computed height); ZeroDivisionError for H or h 0.
Result<std::pair<Dims, Dims>> contain_dimensions(const Image& image, std::uint32_t W, std::uint32_t H);
Result<std::pair<Dims, Dims>> cover_dimensions(const Image& image, std::uint32_t W, std::uint32_t H);
Dims pad_containment_dimensions(std::uint32_t w, std::uint32_t h, std::uint32_t W, std::uint32_t H);
Result<void> validate_fit_geometry(const Image& image, std::uint32_t H, double bleed);
Result<void> validate_fit_resize_dimensions(const Image& image, std::uint32_t W, std::uint32_t H,
                                            double bleed);
// One side times the factor, rounded half to even, with the host's wording
// of the conversion failures.
Result<std::uint32_t> scale_side(std::uint32_t side, double factor);

// The colour argument as the binding hands it over.
struct ColorAbsent {};
struct ColorUnsupported {};
using ImageOpsColor =
    std::variant<ColorAbsent, std::string, std::int64_t, std::vector<std::int64_t>, ColorUnsupported>;
Result<std::optional<PackedColor>> resolve_imageops_color(const ImageOpsColor& color, Mode mode);

// The centering argument: absent, a number, a list of numbers, or neither.
struct CenteringAbsent {};
struct CenteringNeither {};
using Centering = std::variant<CenteringAbsent, double, std::vector<double>, CenteringNeither>;
Result<std::pair<double, double>> resolve_pad_centering(const Centering& c, bool width_padded,
                                                        bool height_padded);

Image flip(const Image& image);
Image mirror(const Image& image);
Result<Image> contain(const Image& image, std::uint32_t W, std::uint32_t H, const ResampleInput& filter);
Result<Image> cover(const Image& image, std::uint32_t W, std::uint32_t H, const ResampleInput& filter);
Result<Image> fit(const Image& image, std::uint32_t W, std::uint32_t H, const ResampleInput& filter,
                  double bleed, const Centering& centering);
Result<Image> pad(const Image& image, std::uint32_t W, std::uint32_t H, const ResampleInput& filter,
                  const ImageOpsColor& color, const Centering& centering);
Result<Image> scale(const Image& image, double factor, const ResampleInput& filter);
Result<Image> expand(const Image& image, std::uint32_t border, const ImageOpsColor& fill);
Result<Image> crop_border(const Image& image, std::uint32_t border);

}  // namespace quarne::ops::imageops
