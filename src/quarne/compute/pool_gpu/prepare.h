// Preparation of one chunk of a GPU batch: every operation's shader variant
// (compiled on first use), its input and output size, and its uniform words
// placed in the batch's parameter arena, which is then uploaded.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/pipeline_cache.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

class GpuInner;
struct BufferPool;

// What a chunk starts from.
struct ChunkStart {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mode_code = 0;  // transport mode code
  std::optional<std::string_view> mode;
  std::uint64_t pixel_capacity = 0;  // of the working-buffer set
  std::uint64_t uniform_alignment = 256;
  // The mean byte a Contrast of the batch centres on, proven by the host.
  std::optional<std::uint8_t> contrast_midpoint;
};

// The host half of a prepared chunk: the parameter arena and the sizes.
struct PreparedParams {
  WordArena words;
  std::vector<ArenaSlice> params_slices;  // per operation, in bytes
  std::vector<Dims> input_sizes;
  std::vector<Dims> output_sizes;
  Dims final_size{0, 0};
};

// Walks the chunk: each operation's output size (checked against the
// working set) and its words. Operations and auxiliary entries pair index
// for index.
Result<PreparedParams> prepare_gpu_params(std::span<const PipelineOp> ops,
                                          std::span<const AuxiliaryImages> aux,
                                          const ChunkStart& start);

struct PreparedGpuBatch {
  std::vector<std::shared_ptr<const CachedPipeline>> pipelines;  // per operation
  PreparedParams params;
  std::uint64_t params_bytes = 0;  // the uploaded parameter arena
};

// Resolves every operation's pipeline, then prepares and uploads the words
// into the set's parameter buffer, which grows when it is too small.
Result<PreparedGpuBatch> prepare_gpu_batch(GpuInner& gpu, BufferPool& set,
                                           std::span<const PipelineOp> ops,
                                           std::span<const AuxiliaryImages> aux,
                                           const ChunkStart& start);

}  // namespace quarne::compute::pool_gpu
