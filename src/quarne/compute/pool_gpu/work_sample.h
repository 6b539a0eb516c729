// A small sample of a batch's own work: the same operations on a crop of
// its image, with the sizes they state scaled to the crop. Timed on the
// device, it tells how fast the device runs the batch's kind before the
// batch itself is committed to it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

// The most work a sample does (gpu_batch_work): a few thousand pixels for
// the costliest filters, a few tens of thousands for per-pixel operations.
inline constexpr std::uint64_t GPU_SAMPLE_WORK = std::uint64_t{1} << 16;

struct WorkSample {
  std::vector<PipelineOp> ops;
  // The crop of the batch's image the sample runs on.
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The sample of a batch on a w × h image. None when the batch is no larger
// than a sample, or when one of its operations reads something a crop does
// not carry over (a second image, a mask, points or boxes, the shared
// random generator) or samples through filtered affine arithmetic, whose
// shaders take a software device longer to build than the host takes to
// compute the whole batch.
std::optional<WorkSample> gpu_work_sample(std::span<const PipelineOp> ops, std::uint32_t w,
                                          std::uint32_t h);

}  // namespace quarne::compute::pool_gpu
