/*
 * Counts dispatches per shader variant and file in one shared collector: a recording call checks
 * the switch, obtains the collector, then updates its map under the collector's mutex.
 */
#include "quarne/compute/pool_gpu/coverage.h"

#include "common/checked.h"

namespace quarne::compute::pool_gpu {

std::atomic<bool> GPU_SHADER_COVERAGE_ENABLED{false};
ShaderCoverageCell GPU_SHADER_COVERAGE;

ShaderCoverage& ShaderCoverageCell::get() {
  // Never freed: GPU worker threads may still record while the process exits.
  std::call_once(once_, [this] { ptr_.store(new ShaderCoverage, std::memory_order_release); });
  // Never null here, as call_once has returned; the pointer is atomic for get_if_created, which
  // reads it without going through once_.
  return *ptr_.load(std::memory_order_acquire);
}

void record_gpu_shader_dispatch(std::string_view variant_name, std::string_view shader_file,
                                std::uint64_t workgroups) {
  if (!GPU_SHADER_COVERAGE_ENABLED.load()) return;
  ShaderCoverage& coverage = GPU_SHADER_COVERAGE.get();
  std::lock_guard lock(coverage.mutex);
  // A new pair is inserted with zero counts, so its first dispatch needs no special case.
  ShaderDispatchCounts& counts =
      coverage.records[{std::string(variant_name), std::string(shader_file)}];
  counts.dispatches = common::saturating_add<std::uint64_t>(counts.dispatches, 1);
  counts.workgroups = common::saturating_add(counts.workgroups, workgroups);
}

}  // namespace quarne::compute::pool_gpu
