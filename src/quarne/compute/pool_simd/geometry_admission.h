// Admission of resampling and geometry operations: whether the vectorised
// resize, thumbnail, contain, cover, fit, pad, scale, reduce, transform,
// rotate and expand give the CPU's bytes for an image (or a simulated shape)
// and parameters, and the target sizes both the predicates and the adapters
// compute. Every predicate answers yes or no and reads no pixel.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "quarne/compute/pool_simd/shape.h"
#include "quarne/ops/params.h"

namespace quarne::compute::pool_simd {

using Size2 = std::pair<std::uint32_t, std::uint32_t>;

// x rounded half to even; none for a non-finite value or one above 2^32 − 1.
std::optional<std::uint32_t> round_size_ties_even(double x);

// The predicates taking a Subject are asked of a concrete image
// (raster::DynamicImage) or of a simulated shape (SimdShape). The shape's
// answer leaves out the tests on the buffer, so it accepts whatever the
// image's answer accepts on an image of that shape.
bool native_resize_supported_for_dimensions(std::uint32_t source_width,
                                            std::uint32_t source_height,
                                            std::uint32_t target_width,
                                            std::uint32_t target_height, std::uint8_t filter,
                                            std::uint64_t bytes_per_pixel);
template <class Subject>
bool native_resize_supported(const Subject& subject, std::uint32_t width, std::uint32_t height,
                             std::uint8_t filter, const ModeText& mode);
bool native_resize_boxed_supported_for_dimensions(std::uint32_t source_width,
                                                  std::uint32_t source_height,
                                                  std::uint32_t width, std::uint32_t height,
                                                  std::uint8_t filter, const FloatBox& box,
                                                  std::uint64_t bytes_per_pixel);
template <class Subject>
bool native_resize_boxed_supported(const Subject& subject, std::uint32_t width,
                                   std::uint32_t height, std::uint8_t filter, const FloatBox& box,
                                   const ModeText& mode);

template <class Subject>
bool native_reduce_supported(const Subject& subject, std::uint32_t factor_x,
                             std::uint32_t factor_y, const ModeText& mode);

// The pre-reduce factors of a thumbnail from (W, H) to the clipped (w, h).
Size2 native_thumbnail_reduce_factors(raster::DynamicVariant v, const ModeText& mode,
                                      std::uint32_t width, std::uint32_t height,
                                      std::uint32_t target_width, std::uint32_t target_height,
                                      std::uint8_t filter);
template <class Subject>
bool native_thumbnail_supported(const Subject& subject, std::uint32_t width,
                                std::uint32_t height, std::uint8_t filter, const ModeText& mode);
bool native_thumbnail_has_alpha(raster::DynamicVariant v, const ModeText& mode);

std::optional<Size2> native_pad_contained_dimensions(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t target_width,
                                                     std::uint32_t target_height);
std::optional<Size2> native_cover_dimensions(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t target_width,
                                             std::uint32_t target_height);
std::optional<Size2> native_scale_dimensions(std::uint32_t width, std::uint32_t height,
                                             double factor);

// Contain, cover and pad: a resize into the target box.
enum class Frame : std::uint8_t { Contain, Cover, Pad };
template <class Subject>
bool native_frame_supported(const Subject& subject, Frame frame, std::uint32_t width,
                            std::uint32_t height, std::uint8_t filter, const ModeText& mode);
template <class Subject>
bool native_fit_supported(const Subject& subject, std::uint32_t width, std::uint32_t height,
                          std::uint8_t filter, const ModeText& mode, double bleed,
                          double centering_x, double centering_y);

struct NativeExpandContract {
  std::uint8_t bytes_per_pixel = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<NativeExpandContract> native_expand_contract_for_image(
    const raster::DynamicImage& image, std::int32_t border, const ModeText& mode);
bool native_expand_supported_for_shape(const SimdShape& shape, std::int32_t border,
                                       const ModeText& mode);

// The transform samplers: 16-bit grey affine, affine nearest and bilinear,
// perspective and quad nearest, mesh nearest.
template <class Subject>
bool native_affine_luma16_transform_supported(const Subject& subject, std::uint32_t width,
                                              std::uint32_t height,
                                              std::span<const double> coefficients,
                                              std::uint8_t filter, const ModeText& mode);
template <class Subject>
bool native_affine_nearest_transform_supported(const Subject& subject, std::uint32_t width,
                                               std::uint32_t height,
                                               std::span<const double> coefficients,
                                               std::uint8_t filter, const ModeText& mode);
template <class Subject>
bool native_projective_nearest_transform_supported(const Subject& subject, std::uint32_t width,
                                                   std::uint32_t height, std::uint8_t method,
                                                   std::size_t coefficient_count,
                                                   std::uint8_t filter, const ModeText& mode);
template <class Subject>
bool native_mesh_transform_supported(const Subject& subject, std::uint32_t width,
                                     std::uint32_t height, std::span<const double> coefficients,
                                     std::uint8_t filter, const ModeText& mode);

// Rotation. Angles are degrees; r is the angle modulo 360, made non-negative.
// The largest r a rotation without centre or translate copies its source at.
inline constexpr double ROTATE_IDENTITY_EPSILON = 2.220446049250313e-16;
bool rotate_identity_contract(const std::optional<FloatPair>& center,
                              const std::optional<FloatPair>& translate, double angle);
// An empty source (a zero side) is rotated into a filled output: it needs a
// layout and a geometry whose output has no zero side (the CPU rejects one).
bool rotate_empty_source_supported(std::uint32_t width, std::uint32_t height,
                                   std::optional<std::uint8_t> rotate_layout, bool expand,
                                   const std::optional<FloatPair>& center,
                                   const std::optional<FloatPair>& translate, double angle);
bool rotate_uses_discrete_fast_path(bool center_given, bool translate_given, bool expand,
                                    std::uint32_t width, std::uint32_t height, double angle);
bool rotate_nearest_supported_for_shape(std::uint32_t width, std::uint32_t height,
                                        std::optional<std::uint8_t> rotate_layout, double angle,
                                        bool expand, const std::optional<FloatPair>& center,
                                        const std::optional<FloatPair>& translate);
bool rotate_bilinear_supported_for_shape(std::uint32_t width, std::uint32_t height,
                                         std::optional<std::uint8_t> rotate_layout, double angle,
                                         bool expand, const std::optional<FloatPair>& center,
                                         const std::optional<FloatPair>& translate);

// The shape holds no pixel farther than margin from its border, so a kernel
// filter with that margin leaves it unchanged.
bool shape_native_filter_identity_supported(const SimdShape& shape, const ModeText& mode,
                                            std::uint32_t margin);

}  // namespace quarne::compute::pool_simd
