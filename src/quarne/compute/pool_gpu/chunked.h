// How a GPU batch is cut into chunks, each submitted and waited for before
// the next: a chunk stays within a memory bound, a shader-work bound and an
// operation-count bound, except that a chunk always takes its first
// operation, so one costly operation runs alone instead of stalling.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarne/error.h"

namespace quarne::compute::pool_gpu {

inline constexpr std::uint64_t GPU_CHUNK_MAX_BYTES = std::uint64_t{64} << 20;
inline constexpr std::uint64_t GPU_CHUNK_MAX_WORK = std::uint64_t{1} << 31;
inline constexpr std::size_t GPU_CHUNK_MAX_OPS = 256;

// The operations [start, end) of a batch; never empty.
struct GpuChunk {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const GpuChunk&) const = default;
};

// Cuts a batch whose operations need `bytes[i]` GPU bytes beyond the image
// buffers and `work[i]` shader work items. The chunks follow each other
// without gaps and cover every operation. An empty batch has nothing to read
// back; lists of different lengths are an internal error.
Result<std::vector<GpuChunk>> plan_gpu_chunks(std::span<const std::uint64_t> bytes,
                                              std::span<const std::uint64_t> work);

}  // namespace quarne::compute::pool_gpu
