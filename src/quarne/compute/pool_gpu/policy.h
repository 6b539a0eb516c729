// The batch policy behind GpuPool::execute_batch_with_policy, and what its
// tests need to run it on a device of their own.
#pragma once
#include "quarne/compute/pool_gpu/mod.h"

namespace quarne::compute::pool_gpu {

namespace testing {
// Runs the policy on this device instead of the process's for the lifetime
// of the object (tests only; one at a time).
class ScopedPolicyDevice {
 public:
  explicit ScopedPolicyDevice(GpuInner& gpu);
  ~ScopedPolicyDevice();
  ScopedPolicyDevice(const ScopedPolicyDevice&) = delete;
  ScopedPolicyDevice& operator=(const ScopedPolicyDevice&) = delete;
};
}  // namespace testing

}  // namespace quarne::compute::pool_gpu
