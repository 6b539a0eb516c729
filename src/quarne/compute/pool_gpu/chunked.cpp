/*
 * Walks both cost lists once, growing a chunk until the next operation would break a limit; that
 * operation then opens the next chunk with fresh sums.
 */
#include "quarne/compute/pool_gpu/chunked.h"

#include <limits>

namespace quarne::compute::pool_gpu {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left above a, since a + b could wrap to a small sum that passes the
  // limits.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

Result<std::vector<GpuChunk>> plan_gpu_chunks(std::span<const std::uint64_t> bytes,
                                              std::span<const std::uint64_t> work) {
  if (bytes.empty() && work.empty())
    return fail(ZudError::internal("GPU batch produced no readback target"));
  if (bytes.size() != work.size())
    return fail(ZudError::internal(
        "GPU chunk scheduling made no progress because its estimates are inconsistent"));
  std::vector<GpuChunk> chunks;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::uint64_t sum_bytes = 0, sum_work = 0;
    std::size_t end = start;
    while (end < bytes.size() && end - start < GPU_CHUNK_MAX_OPS) {
      // With 40, 24 and 1 MiB and little work, the sums run 40, 64, 65: 64 still fits, giving [0,
      // 2) and [2, 3).
      sum_bytes = saturating_add(sum_bytes, bytes[end]);
      sum_work = saturating_add(sum_work, work[end]);
      // The first operation is taken whatever it costs.
      if (end != start && (sum_bytes > GPU_CHUNK_MAX_BYTES || sum_work > GPU_CHUNK_MAX_WORK))
        break;
      ++end;
    }
    chunks.push_back({start, end});
    start = end;
  }
  return chunks;
}

}  // namespace quarne::compute::pool_gpu
