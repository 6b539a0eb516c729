// CPU entry of Resize (both forms), the per-mode dispatcher, and the resizes
// of 32-bit "F" and "I" samples.
#pragma once
#include <span>
#include <vector>

#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/resample/filters.h"

namespace quarne::compute::pool_cpu::ops::resize {

EntryResult resize(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

EntryResult execute_resize(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                           ResampleFilter filter, const ModeArg& mode);

EntryResult resize_f(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                     ResampleFilter filter);
Result<std::vector<float>> resize_f_tall_order(std::span<const float> samples,
                                               std::uint32_t src_width, std::uint32_t src_height,
                                               std::uint32_t width, std::uint32_t height,
                                               ResampleFilter filter);
EntryResult resize_i(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                     ResampleFilter filter);
EntryResult resize_i_boxed(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                           ResampleFilter filter, double x0, double y0, double x1, double y1);

// The box form's routing without its tall case: "I" (not nearest) through
// resize_i_boxed, everything else through the boxed resampler.
EntryResult resize_boxed_route(const DynamicImage& image, std::uint32_t width,
                               std::uint32_t height, ResampleFilter filter, const ModeArg& mode,
                               const FloatBox& box, std::uint64_t parallel_threshold);

// Whether every 4-byte sample equals the first, a finite float other than
// -0.0: an "F" resize then answers with that word everywhere.
bool constant_word(std::span<const std::uint8_t> bytes, std::uint32_t& word);

// Kernel and support of the "F" and "I" resizes; only Lanczos differs from
// the reference table.
resample::FilterSpec f_resize_spec(ResampleFilter f);

// Lanczos of the "F" and "I" resizes: exact zero tests, window [-3, 3).
double f_kernel_lanczos3(double x);

}  // namespace quarne::compute::pool_cpu::ops::resize
