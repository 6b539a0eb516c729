/*
 * Combines a processor check with a relaxed atomic switch; both must hold.
 */
#include "quarne/compute/pool_simd/vex.h"

#include <atomic>

namespace quarne::compute::pool_simd {

namespace {
std::atomic<bool> vex_allowed{true};
}  // namespace

bool has_vex() {
  // The processor is asked once; later calls reuse the answer.
  static const bool yes = __builtin_cpu_supports("avx");
  return yes && vex_allowed.load(std::memory_order_relaxed);
}

void allow_vex(bool allowed) { vex_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace quarne::compute::pool_simd
