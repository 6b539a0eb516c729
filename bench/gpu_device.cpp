// Times the creation of the process's GPU device: prints the seconds it
// took, or "unavailable" and the reason.
#include <chrono>
#include <cstdio>

#include "quarne/compute/pool_gpu/mod.h"

int main() {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto inner = quarne::compute::pool_gpu::GpuPool::ensure_init();
  const std::chrono::duration<double> took = clock::now() - start;
  if (!inner) {
    std::printf("unavailable %s\n", inner.error().message.c_str());
    return 0;
  }
  std::printf("%.6f\n", took.count());
  return 0;
}
