/*
 * Answers whether a wider build may run: the processor must support it and its process-wide
 * switch, initially on, must allow it. Relaxed atomics suffice because the switches publish no
 * other data.
 */
#include "quarne/compute/pool_simd/instruction_sets.h"

#include <atomic>

namespace quarne::compute::pool_simd {

namespace {
std::atomic<bool> vex_allowed{true}, wide_fma_allowed{true};
}  // namespace

bool has_vex() {
  return __builtin_cpu_supports("avx") && vex_allowed.load(std::memory_order_relaxed);
}

void allow_vex(bool allowed) { vex_allowed.store(allowed, std::memory_order_relaxed); }

bool has_wide_fma() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         wide_fma_allowed.load(std::memory_order_relaxed);
}

void allow_wide_fma(bool allowed) { wide_fma_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace quarne::compute::pool_simd
