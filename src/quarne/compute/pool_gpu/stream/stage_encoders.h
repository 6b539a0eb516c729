// Recording the stages of a streamed graph that run on the image's own byte
// layout: the byte stage, the paste stage, the relocation stage and the
// native RGB blur. Each reads the current image from one of the job's two
// working buffers and writes the other; the caller tracks which one holds
// the image (the parity: true for `a`). Nothing is submitted here.
#pragma once
#include <memory>
#include <vector>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/stream/planner.h"
#include "quarne/error.h"

namespace quarne::compute::pool_gpu::stream {

// What a job's recorded commands use: working sets, parameter and arena
// buffers and bind groups, held until the job's commands have run.
struct StageKeep {
  std::vector<BufferPool> pools;
  std::vector<BufferPtr> buffers;
  std::vector<std::shared_ptr<GpuBuffer>> shared_buffers;  // second graphs' outputs
  std::vector<ObjectPtr> objects;
};

// The job's encoder and the two working buffers of the graph being recorded.
struct StageFrame {
  GpuInner& gpu;
  GpuCommandEncoder& encoder;
  GpuBuffer& a;
  GpuBuffer& b;
  std::uint64_t capacity_words = 0;  // of each working buffer
  StageKeep& keep;
};

// Each returns the new parity. `aux` is the output of the second image's
// own graph, in the same layout; the two-image byte operations and the
// paste need it.
Result<bool> encode_byte_stage(StageFrame& frame, const PlannedOp& planned, GpuBuffer* aux,
                               bool parity);
Result<bool> encode_paste_stage(StageFrame& frame, const PlannedOp& planned, GpuBuffer& aux,
                                bool parity);
Result<bool> encode_relocation_stage(StageFrame& frame, const PlannedOp& planned, bool parity);
// All horizontal passes, then as many vertical ones.
Result<bool> encode_rgb_blur_stage(StageFrame& frame, const PlannedOp& planned, bool parity);

}  // namespace quarne::compute::pool_gpu::stream
