#include "quarne/compute/device_activity.h"

#include <chrono>

namespace quarne::compute {

std::uint64_t activity_now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

const std::shared_ptr<DeviceActivity>& DeviceActivity::of_this_thread() {
  thread_local const std::shared_ptr<DeviceActivity> mine = std::make_shared<DeviceActivity>();
  return mine;
}

template <class F>
void DeviceActivity::change(F&& f) {
  const std::uint64_t v = version_.load(std::memory_order_relaxed);
  version_.store(v + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  f();
  version_.store(v + 2, std::memory_order_release);
}

DeviceActivity::Reading DeviceActivity::read(std::uint64_t now) const {
  for (;;) {
    const std::uint64_t v = version_.load(std::memory_order_acquire);
    const std::uint32_t depth = depth_.load(std::memory_order_relaxed);
    const bool through = through_.load(std::memory_order_relaxed);
    const std::uint64_t since = since_ns_.load(std::memory_order_relaxed);
    const std::uint64_t total = total_ns_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((v & 1) != 0 || version_.load(std::memory_order_relaxed) != v) continue;
    Reading r;
    r.at_device = depth > 0 || through;
    r.device_ns = total + (depth > 0 && now > since ? now - since : 0);
    return r;
  }
}

void DeviceActivity::add_through(std::uint64_t ns, bool still) {
  change([&] {
    total_ns_.store(total_ns_.load(std::memory_order_relaxed) + ns, std::memory_order_relaxed);
    through_.store(still, std::memory_order_relaxed);
  });
}

AtDevice::AtDevice() : activity_(*DeviceActivity::of_this_thread()) {
  const std::uint32_t depth = activity_.depth_.load(std::memory_order_relaxed);
  if (depth > 0) {
    activity_.depth_.store(depth + 1, std::memory_order_relaxed);
    return;
  }
  const std::uint64_t now = activity_now_ns();
  activity_.change([&] {
    activity_.since_ns_.store(now, std::memory_order_relaxed);
    activity_.depth_.store(1, std::memory_order_relaxed);
  });
}

AtDevice::~AtDevice() {
  const std::uint32_t depth = activity_.depth_.load(std::memory_order_relaxed);
  if (depth > 1) {
    activity_.depth_.store(depth - 1, std::memory_order_relaxed);
    return;
  }
  const std::uint64_t now = activity_now_ns();
  activity_.change([&] {
    const std::uint64_t since = activity_.since_ns_.load(std::memory_order_relaxed);
    const std::uint64_t total = activity_.total_ns_.load(std::memory_order_relaxed);
    activity_.total_ns_.store(total + (now > since ? now - since : 0), std::memory_order_relaxed);
    activity_.depth_.store(0, std::memory_order_relaxed);
  });
}

}  // namespace quarne::compute
