// What remains to run on the GPU for an image, and on which base pixels: the
// view of a lazy chain that the streamed planner starts from, and the host
// bytes the image's header records add to a streamed result.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu::stream {

struct GpuPendingGraph {
  Mode mode = Mode::L;
  std::vector<PipelineOp> pending;
  const Image* base_image = nullptr;
  SharedPixels base_pixels;  // null for a file whose decode has not run yet
  std::size_t encoded_len = 0;
  ImageSize size;
};

inline constexpr std::size_t GPU_GRAPH_MAX_DEPTH = 64;
inline constexpr std::size_t GPU_GRAPH_MAX_PENDING = 256;

// The image's computed (or decodable) base and the operations still pending
// above it, through at most GPU_GRAPH_MAX_DEPTH source levels.
Result<GpuPendingGraph> gpu_pending_graph(const Image& image, std::size_t depth = 0);

// Host bytes the root image's file and header records take once copied into
// a streamed result.
std::uint64_t gpu_metadata_bytes(const Image& image);

}  // namespace quarne::compute::pool_gpu::stream
