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

// The work (gpu_batch_work) of the first sample that is timed for its rate:
// a few thousand pixels for the costliest filters, a few tens of thousands
// for per-pixel operations. Later ones grow fourfold each.
inline constexpr std::uint64_t GPU_SAMPLE_WORK = std::uint64_t{1} << 16;
// The work of a sample that stands for an empty batch, its time for the
// kind's fixed cost: a few pixels, but not so few that the image is one
// colour and the batch is lowered to a copy.
inline constexpr std::uint64_t GPU_EMPTY_SAMPLE_WORK = 4096;

struct WorkSample {
  std::vector<PipelineOp> ops;
  // The crop of the batch's image the sample runs on.
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The sample of a batch on a w × h image that does at most `max_work`. None
// when the batch does no more, or when one of its operations reads
// something a crop does not carry over (a second image, a mask, points or
// boxes, the shared random generator, a mesh's boxes), or samples through
// a filtered map unless `filtered_affine` allows it: a software device
// takes longer to build those shaders than the host to compute the batch.
std::optional<WorkSample> gpu_work_sample(std::span<const PipelineOp> ops, std::uint32_t w,
                                          std::uint32_t h, std::uint64_t max_work,
                                          bool filtered_affine = false);

}  // namespace quarne::compute::pool_gpu
