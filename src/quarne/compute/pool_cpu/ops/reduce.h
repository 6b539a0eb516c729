// CPU entries of Reduce (block averages by integer factors) and Thumbnail
// (reduce first where it may, then resample the rest).
#pragma once
#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::reduce {

EntryResult reduce(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult thumbnail(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

EntryResult execute_reduce(const DynamicImage& image, std::uint32_t fx, std::uint32_t fy,
                           const ModeArg& mode);
// Output sizes are ceil(W / fx) × ceil(H / fy).
EntryResult reduce_f_thumbnail(const DynamicImage& image, std::uint32_t ow, std::uint32_t oh,
                               std::uint32_t fx, std::uint32_t fy);
EntryResult reduce_i_thumbnail(const DynamicImage& image, std::uint32_t ow, std::uint32_t oh,
                               std::uint32_t fx, std::uint32_t fy);

}  // namespace quarne::compute::pool_cpu::ops::reduce
