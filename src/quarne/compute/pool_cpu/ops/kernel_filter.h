// CPU entries of Filter3x3 and Filter5x5: weighted square kernels with a
// divisor and an offset over every 8-bit lane, or over the 32-bit values of
// mode "I". Every rounding step is fixed (single precision, fused row sums),
// because the vector and GPU back ends are held to these bytes.
#pragma once
#include <cstdint>
#include <span>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::filter {

EntryResult filter3x3(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult filter5x5(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

// The binomial kernels with their usual divisors and no offset; exact float
// equality, so -0 counts as 0 and a NaN never matches.
bool binomial3x3_parameters_match(std::span<const float, 9> k, float scale, float offset);
bool binomial5x5_parameters_match(std::span<const float, 25> k, float scale, float offset);

// Whether a 5x5 kernel with quotients kq and start value (offset + 0.5) maps
// a uniform "I" image of 5x5 .. 1,048,576 pixels onto itself.
bool uniform_i32_filter5x5_is_identity(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                       std::uint32_t height, std::span<const float, 25> kq,
                                       float start);

// How the arithmetic is run: the fused-multiply-add build when the processor
// has the instruction (Auto), or one build explicitly. Both give the same bytes.
enum class KernelBuild : std::uint8_t { Auto, Portable, Fused };
bool fused_build_available();

struct KernelRoute {
  KernelBuild build = KernelBuild::Auto;
  bool shortcuts = true;  // false: always the general route
};

// The work of both entries for a kernel of 9 or 25 coefficients.
EntryResult apply_kernel(const DynamicImage& image, std::span<const float> kernel, float scale,
                         float offset, const ModeArg& mode, KernelRoute route = {});

}  // namespace quarne::compute::pool_cpu::ops::filter
