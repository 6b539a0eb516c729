// The telemetry switch and the counters that code below the back ends bumps:
// host pixel-buffer allocations and resampler coefficient-cache lookups.
// They live here, under compute/telemetry.h, so buffer, colour and
// resampling code can count without depending on the back ends' records.
// While the switch is off every recorder reads one thread-local flag and
// returns.
#pragma once
#include <cstdint>

namespace quarne {

// Every counter is unsigned 64-bit and saturates instead of wrapping.
using Counter = std::uint64_t;

constexpr Counter sat_add(Counter a, Counter b) {
  Counter r;
  return __builtin_add_overflow(a, b, &r) ? ~Counter{0} : r;
}
constexpr Counter sat_max(Counter a, Counter b) { return a < b ? b : a; }

struct AllocationTelemetry {
  Counter count = 0;
  Counter bytes = 0;

  bool operator==(const AllocationTelemetry&) const = default;
};

struct ResizeCacheStats {
  Counter hits = 0;
  Counter misses = 0;

  bool operator==(const ResizeCacheStats&) const = default;
};

namespace detail {
// The switch. Constant-initialised and trivially destructible, so reading it
// costs one thread-local load and no initialisation guard.
inline constinit thread_local bool telemetry_enabled = false;

void record_allocation(Counter bytes);
void record_resize_cache(bool hit);
}  // namespace detail

inline bool pipeline_telemetry_enabled() { return detail::telemetry_enabled; }

// Counts one host pixel-buffer allocation of `bytes` bytes.
inline void record_pipeline_allocation(std::uint64_t bytes) {
  if (!detail::telemetry_enabled) return;
  detail::record_allocation(bytes);
}
// Returns the allocation counters and sets them to 0 (whatever the switch).
AllocationTelemetry take_pipeline_allocation_telemetry();

inline void record_resize_coeff_cache_hit() {
  if (!detail::telemetry_enabled) return;
  detail::record_resize_cache(true);
}
inline void record_resize_coeff_cache_miss() {
  if (!detail::telemetry_enabled) return;
  detail::record_resize_cache(false);
}
// Returns the hit and miss counters and sets them to 0 (whatever the switch).
ResizeCacheStats take_resize_cache_stats();

}  // namespace quarne
