// The transform front: fill-colour resolution for an image's mode, and the
// validating recorders of affine, perspective, quad and mesh transforms.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarne/color/color_value.h"
#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/mode.h"
#include "quarne/ops/params.h"

namespace quarne::transform {

struct FillAbsent {};
struct FillUnsupported {};
// A fill colour as the bindings sort it.
using TransformFillInput =
    std::variant<FillAbsent, std::int64_t, std::vector<std::int64_t>, std::string,
                 std::vector<double>, double, FillUnsupported>;

struct ResolvedFill {
  std::uint32_t word = 0;  // packed pixel, b0 lowest
  std::optional<std::uint8_t> index;  // palette images only
  bool operator==(const ResolvedFill&) const = default;
};

// A paletted image, a file of indices not yet decoded, or explicit mode "P".
bool is_palette_image(const Image& image);

Result<ResolvedFill> public_transform_fill(const Image& image, const TransformFillInput& fill);
ZudError transform_fill_arity_error(Mode mode);
Result<std::uint8_t> transform_component(std::int64_t v);
std::uint32_t transform_color_value_fill(Mode mode, const color::ColorValue& value);

// Recorders: each appends one Transform and returns the new image.
Result<Image> transform_affine_with_palette_fill(const Image& image, std::uint32_t width,
                                                 std::uint32_t height,
                                                 std::span<const double> coefficients,
                                                 std::uint32_t fill,
                                                 std::optional<std::uint8_t> index,
                                                 ResampleFilter filter, bool fill_absent);
Result<Image> transform_affine_palette_index_with_filter(const Image& image, std::uint32_t width,
                                                         std::uint32_t height,
                                                         std::span<const double> coefficients,
                                                         std::uint8_t index, ResampleFilter filter,
                                                         bool fill_absent);
Result<Image> transform_perspective_with_palette_fill(const Image& image, std::uint32_t width,
                                                      std::uint32_t height,
                                                      std::span<const double, 8> coefficients,
                                                      std::uint32_t fill,
                                                      std::optional<std::uint8_t> index,
                                                      ResampleFilter filter, bool fill_absent);
Result<Image> transform_quad_with_palette_fill(const Image& image, std::uint32_t width,
                                               std::uint32_t height,
                                               std::span<const double, 8> corners,
                                               std::uint32_t fill,
                                               std::optional<std::uint8_t> index,
                                               ResampleFilter filter, bool fill_absent);
Result<Image> transform_mesh_with_filter(const Image& image, std::uint32_t width,
                                         std::uint32_t height, std::vector<double> mesh,
                                         std::uint32_t fill, ResampleFilter filter,
                                         bool fill_absent);

using MeshPairs = std::vector<std::pair<std::vector<double>, std::vector<double>>>;
using RawMesh = std::vector<std::vector<std::vector<double>>>;
Result<std::vector<double>> flatten_mesh_data(const MeshPairs& pairs);
Result<std::vector<double>> flatten_raw_mesh_data(const RawMesh& items);

// The message of a resampling code that rotate and transform refuse, or none
// for NEAREST 0, BILINEAR 2 and BICUBIC 3.
std::optional<std::string> refused_resample_message(std::int64_t code);
std::string unknown_resample_message(std::string_view shown);

// The unpacked data argument of a transform request.
struct DataDict {};
struct DataStr {};
struct DataOther {
  std::string type_name;
};
using TransformData = std::variant<std::monostate, std::vector<double>, MeshPairs, RawMesh,
                                   DataDict, DataStr, DataOther>;

// The whole request of the Python transform method after unpacking.
Result<Image> transform_request(const Image& image, std::uint32_t width, std::uint32_t height,
                                std::int32_t method, const TransformData& data,
                                std::int32_t resample, const TransformFillInput& fill);

}  // namespace quarne::transform
