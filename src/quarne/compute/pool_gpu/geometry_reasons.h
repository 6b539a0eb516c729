// Why a batch's geometry must stay under exact host control: the first
// operation whose GPU result is not proven to be the CPU's, worded, and the
// geometric predicates the batch entry asks besides (thumbnail pre-reduce,
// right-angle rotations as transposes, a pad's default fill, the fused
// vertical pad of "RGBX" images). Pure functions; a failing query they make
// counts against admission.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/host_geometry.h"

namespace quarne::compute::pool_gpu {

inline constexpr std::string_view REASON_BOXED_BOUNDS =
    "ResizeBoxed float32 bounds are outside the source image";
inline constexpr std::string_view REASON_BOXED_TABLES =
    "ResizeBoxed coefficient tables exceed the GPU contract";
inline constexpr std::string_view REASON_BOXED_PASS_ORDER =
    "ResizeBoxed requires Quarne vertical-first pass order";
inline constexpr std::string_view REASON_BOXED_TYPED =
    "ResizeBoxed typed ordered arithmetic is not proven";
inline constexpr std::string_view REASON_BOXED_STRAIGHT_ALPHA =
    "ResizeBoxed straight-alpha pass dependency is not proven";
inline constexpr std::string_view REASON_FIT =
    "Fit boxed-resize layout or pass dependency is not proven";
inline constexpr std::string_view REASON_F_PASS_ORDER =
    "F Resize requires Quarne vertical-first pass order";
inline constexpr std::string_view REASON_THUMBNAIL =
    "Thumbnail reducing-gap or typed arithmetic is not proven";
inline constexpr std::string_view REASON_PROJECTIVE =
    "Transform projective sample layout or geometry storage exceeds the native contract";
inline constexpr std::string_view REASON_TRANSFORM_TYPED =
    "Transform typed-sample arithmetic is not proven";
inline constexpr std::string_view REASON_ROTATE_TYPED = "Rotate typed-sample arithmetic is not proven";
inline constexpr std::string_view REASON_RESIZE_TYPED =
    "Resize typed ordered arithmetic or coefficient storage is not proven";

// What the batch entry proved about its float and 16-bit resizes. Any of the
// six exempts the final resize rule under "F"; only `replay` under "I" and
// the 16-bit grey modes.
struct GeometryFacts {
  bool uniform_float = false;
  bool box_upscale_chain = false;
  bool same_size_resize = false;
  bool box_half = false;
  bool integer = false;
  bool replay = false;
};

// The operations the pool takes in so that a host-control reason can name
// them (filtered resizes come in with their own proofs).
bool gpu_geometry_reason_candidate(const PipelineOp& op);

// The first reason of the batch, or none.
std::optional<std::string_view> gpu_geometry_host_control_reason(
    std::span<const PipelineOp> ops, const raster::DynamicImage& image, ModeView mode,
    const GeometryFacts& facts);

// A Thumbnail at the running size w × h whose GPU pre-reduction is not proven.
bool gpu_thumbnail_requires_exact_host_control(const PipelineOp& op, std::uint32_t w,
                                               std::uint32_t h, const raster::DynamicImage& image,
                                               ModeView mode);

// A Rotate that equals a Transpose of a w × h image.
bool gpu_rotate_has_exact_transpose_lowering(const PipelineOp& op, ModeView mode, std::uint32_t w,
                                             std::uint32_t h);

// The fill word of a Pad whose input travels under mode_code (a code of
// gpu_modes.h); 0 for any other operation.
std::uint32_t gpu_pad_fill(const PipelineOp& op, ModeView mode, std::uint32_t mode_code);

// An "RGBX" Pad run as one vertical resize straight into its canvas.
std::optional<PadGeometry> gpu_pad_rgbx_fused_vertical_geometry(const PipelineOp& op,
                                                                std::uint32_t w, std::uint32_t h,
                                                                ModeView mode);

}  // namespace quarne::compute::pool_gpu
