// Recording a planned graph, its second-image graphs included, into one
// command encoder: the source upload into the first working buffer, then
// one stage per planned operation. Nothing is submitted here.
#pragma once
#include <cstdint>
#include <memory>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/stream/planner.h"
#include "quarne/compute/pool_gpu/stream/stage_encoders.h"
#include "quarne/error.h"

namespace quarne::compute::pool_gpu::stream {

// GPU bytes a general-road stage may add beyond the working buffers; the
// admission reservation of each operation covers this much.
inline constexpr std::uint64_t STREAM_STAGE_ARENA_LIMIT = 65'536;

struct EncodedGraph {
  std::shared_ptr<GpuBuffer> output;  // the working buffer holding the result
  std::uint64_t dispatches = 0;
  std::uint64_t upload_bytes = 0;
  // 8 × the largest pixel count + 5,128 per graph, plus the arenas its
  // general-road stages grew to.
  std::uint64_t generated_bytes = 0;
};

// Records `plan` into `encoder`. Everything the recorded commands use stays
// in `keep` until they have run.
Result<EncodedGraph> encode_graph(const Plan& plan, GpuInner& gpu, GpuCommandEncoder& encoder,
                                  StageKeep& keep);

}  // namespace quarne::compute::pool_gpu::stream
