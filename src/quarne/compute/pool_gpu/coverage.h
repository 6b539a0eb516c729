// Process-wide record of which shader variants actually dispatched. Off by
// default; the collector is only made once something is recorded or asked
// for, so a process that never switches coverage on never builds it.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/fork.h"

namespace quarne::compute::pool_gpu {

// Whether dispatches are recorded; initially false.
extern std::atomic<bool> GPU_SHADER_COVERAGE_ENABLED;

struct ShaderDispatchCounts {
  std::uint64_t dispatches = 0;
  std::uint64_t workgroups = 0;
};

// (shader variant name, shader file) -> counts, ordered by variant then file.
using ShaderCoverageMap = std::map<std::pair<std::string, std::string>, ShaderDispatchCounts>;

struct ShaderCoverage {
  common::ForkMutex mutex;
  ShaderCoverageMap records;
};

// The collector, made once on first use and kept for the life of the process.
class ShaderCoverageCell {
 public:
  ShaderCoverage& get();
  // nullptr while nothing has made the collector.
  ShaderCoverage* get_if_created() const { return ptr_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  std::atomic<ShaderCoverage*> ptr_{nullptr};
};

extern ShaderCoverageCell GPU_SHADER_COVERAGE;

// Counts one dispatch of `workgroups` workgroups, saturating, while coverage
// is on; does nothing (and makes nothing) while it is off.
void record_gpu_shader_dispatch(std::string_view variant_name, std::string_view shader_file,
                                std::uint64_t workgroups);

}  // namespace quarne::compute::pool_gpu
