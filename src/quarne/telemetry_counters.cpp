/*
 * Keeps the allocation and coefficient-cache counters per thread: the recorders add with
 * saturation, and a take swaps in zeros and returns only what the calling thread counted. The
 * recorders do not test the telemetry switch themselves; the inline wrappers in the header do so
 * before calling them.
 */
#include "quarne/telemetry_counters.h"

#include <utility>

namespace quarne {

namespace {
// Trivial types: constant-initialised, no guard on each access.
constinit thread_local AllocationTelemetry allocation_cells{};
constinit thread_local ResizeCacheStats resize_cache_cells{};
}  // namespace

namespace detail {

void record_allocation(Counter bytes) {
  allocation_cells.count = sat_add(allocation_cells.count, 1);
  allocation_cells.bytes = sat_add(allocation_cells.bytes, bytes);
}

void record_resize_cache(bool hit) {
  auto& s = resize_cache_cells;
  if (hit) {
    s.hits = sat_add(s.hits, 1);
  } else {
    s.misses = sat_add(s.misses, 1);
  }
}

}  // namespace detail

AllocationTelemetry take_pipeline_allocation_telemetry() {
  return std::exchange(allocation_cells, AllocationTelemetry{});
}

ResizeCacheStats take_resize_cache_stats() {
  return std::exchange(resize_cache_cells, ResizeCacheStats{});
}

}  // namespace quarne
