// The resize front: turns resize, reduce and thumbnail requests into lazy
// Resize, Reduce and Thumbnail operations (with the crop and reduction a
// request implies), and maps the public resampling codes to filter bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops {

// An integer code, none, or a name.
using ResampleInput = std::variant<std::monostate, std::int64_t, std::string>;

Result<ResampleFilter> parse_resample_input(const ResampleInput& input);
// The ValueError naming an unrecognised filter as shown.
ZudError unknown_resample_filter(std::string_view shown);

// Records a plain Resize; palette and bilevel images get nearest.
Image resize_with_filter(const Image& image, std::uint32_t width, std::uint32_t height,
                         ResampleFilter filter);

// The box rounded through single precision, or its ValueError.
Result<FloatBox> validate_resize_box(const FloatBox& box, std::uint32_t width,
                                     std::uint32_t height);

// Whether nearest sampling of [start, end) onto `output` samples reads every
// source index in order, as a plain copy would.
bool nearest_box_axis_maps_identity(std::uint32_t source, std::uint32_t output, double start,
                                    double end);

// Integer pre-reduction factor of one axis (at least 1).
Result<std::uint32_t> reduce_factor(std::uint32_t target, double gap, double box_length);

Result<Image> resize_with_options(const Image& image, std::int64_t width, std::int64_t height,
                                  const ResampleInput& resample,
                                  const std::optional<FloatBox>& box,
                                  const std::optional<double> reducing_gap);

// The factor argument of reduce: one integer for both axes, a list of
// integers, floats, or the type name of anything else.
struct ReduceFloats {};
struct ReduceTypeName {
  std::string name;
};
using ReduceFactor = std::variant<std::int64_t, std::vector<std::int64_t>, ReduceFloats,
                                  ReduceTypeName>;
// The box argument: none, a list of integers, or a type name.
using ReduceBox = std::variant<std::monostate, std::vector<std::int64_t>, ReduceTypeName>;

Result<Image> reduce_with_input(const Image& image, const ReduceFactor& factor,
                                const ReduceBox& box);

// Shrinks `image` in place to fit (width, height), keeping its aspect ratio;
// unchanged on any error and when it already fits.
Result<void> thumbnail(Image& image, std::int64_t width, std::int64_t height,
                       const ResampleInput& resample);

}  // namespace quarne::ops
