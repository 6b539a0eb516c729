// Resize on the vectorised back end: the adapter of "Resize" and the
// dispatcher behind it, which answers copies and all-zero results at once
// and hands everything else to the nearest or convolution kernels.
#pragma once
#include <cstdint>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/shape.h"
#include "quarne/ops/params.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

Result<raster::DynamicImage> simd_resize(const raster::DynamicImage& image, const PipelineOp& op,
                                         const ModeText& mode);

// The adapter of "Scale": the resize to the scaled size, palette and
// bilevel images sampled with nearest.
Result<raster::DynamicImage> simd_scale(const raster::DynamicImage& image, const PipelineOp& op,
                                        const ModeText& mode);

// The filter a scale resamples with: nearest for "P", "PA" and "1".
ResampleFilter scale_filter(ResampleFilter filter, const ModeText& mode);

// integer_pass, row_threshold and vector_tail go to the 8-bit convolution
// resize unchanged; the adapter passes (true, 0, false).
Result<raster::DynamicImage> simd_resize_impl(const raster::DynamicImage& image,
                                              const PipelineOp& op, const ModeText& mode,
                                              bool integer_pass, std::uint64_t row_threshold,
                                              bool vector_tail);

// The plain resize behind the resize, scale, contain, cover and pad
// adapters, as the CPU's: a "1" image comes out in two levels (255 from 128
// up, else 0) whatever values its source held.
Result<raster::DynamicImage> simd_resize_plain(const raster::DynamicImage& image,
                                               std::uint32_t width, std::uint32_t height,
                                               ResampleFilter filter, const ModeText& mode);

// Whether the dispatcher takes this plain resize on the byte kernels: the
// layouts it serves without a box, and the sizes the CPU resampler accepts.
bool simd_plain_resize_admitted(const raster::DynamicImage& image, std::uint32_t width,
                                std::uint32_t height, ResampleFilter filter, const ModeText& mode);
// The same for a resize of a source box.
bool simd_boxed_resize_admitted(const raster::DynamicImage& image, std::uint32_t width,
                                std::uint32_t height, ResampleFilter filter, const FloatBox& box,
                                const ModeText& mode);
bool simd_boxed_resize_admitted_for_shape(const SimdShape& shape, std::uint32_t width,
                                          std::uint32_t height, ResampleFilter filter,
                                          const FloatBox& box, const ModeText& mode);
bool simd_plain_resize_admitted_for_shape(const SimdShape& shape, std::uint32_t width,
                                          std::uint32_t height, ResampleFilter filter,
                                          const ModeText& mode);

}  // namespace quarne::compute::pool_simd
