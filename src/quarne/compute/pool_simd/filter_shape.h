// What the 3x3 and 5x5 kernel filters of the vectorised back end take: the
// byte layouts they read, the shape tests that pick the copy and the
// uniform-image shortcuts, and the per-image support rule of both keys.
#pragma once
#include <cstdint>
#include <optional>

#include "quarne/compute/mod.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Bytes per pixel of a filter byte layout, or none.
std::optional<std::uint8_t> native_filter_byte_channels(raster::DynamicVariant v, const ModeText& mode);

// True when the image is mode "I" held as 4-byte pixels: `ImageRgba8`
// storage under the tracked mode exactly "I".
bool native_filter_i32_layout(raster::DynamicVariant v, const ModeText& mode);

// True when the image has 1 to limit pixels and its bytes are a whole,
// non-zero number of period-byte groups all equal to the first.
bool native_uniform_byte_image_up_to(const raster::DynamicImage& image, std::uint64_t period,
                                     std::uint64_t limit);

// True when a filter layout (or mode "I") holds exactly width × height ×
// bytes-per-pixel bytes, not zero, and no pixel lies `margin` away from
// every edge, so a kernel of that margin changes nothing.
bool native_filter_identity_supported_for_image(const raster::DynamicImage& image,
                                                const ModeText& mode, std::uint32_t margin);

// The support rule of "Filter3x3" and "Filter5x5" for one image.
bool native_kernel_filter_supported_for_image(const raster::DynamicImage& image,
                                              const PipelineOp& op, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
