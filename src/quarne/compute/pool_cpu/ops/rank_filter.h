// CPU entries of MedianFilter, MaxFilter, MinFilter and RankFilter: the
// sample of a given rank in the square window of every pixel and lane, the
// image's edges repeated. Mode "F" is ranked on its 32-bit floats, "I" and
// the "I;16" modes on their integers, every other image on 8-bit lanes.
#pragma once
#include <cstdint>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::filter {

EntryResult median_filter(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult max_filter(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult min_filter(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult rank_filter(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

// Size and rank as the entries pass them: the rank is clamped to the window.
// Sizes that are 0 or even are refused ("bad filter size").
EntryResult rank_filter_impl(const DynamicImage& image, std::uint32_t size, std::uint32_t rank,
                             const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::filter
