// The door to the device's queue: every submission passes here, one at a
// time and only onto an idle device, so that no thread ever sits inside
// the driver's submission behind work still running, and no poll waits for
// such a thread.
#include "common/format.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/exit_gate.h"
#include "quarne/compute/pool_gpu/throughput.h"

namespace quarne::compute::pool_gpu {

namespace {

thread_local std::uint64_t door_refusals = 0;

// Whether it raised the value.
bool raise_to(std::atomic<std::uint64_t>& value, std::uint64_t at_least) {
  std::uint64_t v = value.load(std::memory_order_relaxed);
  while (v < at_least)
    if (value.compare_exchange_weak(v, at_least, std::memory_order_acq_rel)) return true;
  return false;
}

ZudError refused(std::string message) {
  ++door_refusals;
  return ZudError::value(std::move(message));
}

}  // namespace

std::uint64_t gpu_door_refusals_on_this_thread() { return door_refusals; }

bool GpuInner::expired_in_flight() const {
  const std::uint64_t last = submitted_.load(std::memory_order_acquire);
  if (finished_.load(std::memory_order_acquire) >= last) return false;
  return given_up_.load(std::memory_order_acquire) >= last ||
         clock_->now_ns() >= deadline_ns_.load(std::memory_order_acquire);
}

Result<void> GpuInner::submit(std::string_view step, std::unique_ptr<GpuCommandEncoder> encoder,
                              WhenBusy when_busy) {
  std::vector<std::unique_ptr<GpuCommandEncoder>> one;
  one.push_back(std::move(encoder));
  return submit(step, std::move(one), when_busy);
}

Result<void> GpuInner::submit(std::string_view step,
                              std::vector<std::unique_ptr<GpuCommandEncoder>> encoders,
                              WhenBusy when_busy) {
  const std::uint64_t patience = clock_->now_ns() + gpu_wait_limit_ns();
  std::uint64_t empty_polls = 0;
  for (;;) {
    if (auto r = ensure_healthy(step); !r) return r;
    // From the exit's close on, the device is left to finish what it has.
    if (gpu_closed_for_exit()) return fail(refused(DEVICE_CLOSED_FOR_EXIT));
    {
      std::lock_guard lock(submit_mutex_);
      const std::uint64_t last = submitted_.load(std::memory_order_acquire);
      if (finished_.load(std::memory_order_acquire) >= last) {
        // Its deadline is stored before the count that makes it visible.
        deadline_ns_.store(clock_->now_ns() + gpu_wait_limit_ns(), std::memory_order_release);
        owner_.store(std::this_thread::get_id(), std::memory_order_release);
        device_->submit_all(std::move(encoders));
        submitted_.store(last + 1, std::memory_order_release);
        // The device lives as long as the process (or, in tests, as the
        // fake layer that holds the report).
        device_->on_submitted_work_done([this, done = last + 1] {
          // Work that finished is the device answering, also after a wait
          // on it gave up.
          if (raise_to(finished_, done)) unanswered_expiry_.store(false, std::memory_order_relaxed);
        });
        return ensure_healthy(step);
      }
    }
    const std::uint64_t now = clock_->now_ns();
    const bool own = owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
    const bool given_up =
        given_up_.load(std::memory_order_acquire) >= submitted_.load(std::memory_order_acquire);
    const std::uint64_t deadline = deadline_ns_.load(std::memory_order_acquire);
    const bool expired = given_up || now >= deadline;
    // This thread's own work outlasting its wait is this wait running out.
    const bool waiting_on_own = own && !given_up;
    if (waiting_on_own && expired) return expire(step);
    if (!waiting_on_own) {
      if (expired && when_busy == WhenBusy::Decline)
        return fail(refused(std::string(GPU_BUSY_WITH_EXPIRED_WORK)));
      if (now >= patience)
        return fail(refused(common::format("{} ({} waited {}s)", GPU_BUSY_WITH_EXPIRED_WORK, step,
                                           gpu_wait_limit_seconds())));
    }
    device_->poll();
    if (finished_.load(std::memory_order_acquire) >= submitted_.load(std::memory_order_acquire))
      continue;
    wait_step(empty_polls,
              waiting_on_own ? deadline : expired ? patience : std::min(deadline, patience));
  }
}

bool GpuInner::busy_with_expired_work() {
  // A forked child leaves the parent's objects (and the locks a parent
  // thread may have held at the fork) alone.
  if (!made_here()) return false;
  // A failed device runs nothing more; its failure decides from here on.
  if (failure_detail()) return false;
  if (!expired_in_flight()) return false;
  // No submission is made while work is in flight, so nothing holds the
  // driver's lock for long: the poll answers at once.
  if (std::unique_lock lock(busy_poll_mutex_, std::try_to_lock); lock) device_->poll();
  return expired_in_flight();
}

bool GpuInner::drained_within(std::uint64_t ns) {
  const std::uint64_t deadline = clock_->now_ns() + ns;
  std::uint64_t empty_polls = 0;
  for (;;) {
    if (finished_.load(std::memory_order_acquire) >= submitted_.load(std::memory_order_acquire))
      return true;
    if (!made_here() || failure_detail()) return false;
    if (clock_->now_ns() >= deadline) return false;
    device_->poll();
    wait_step(empty_polls, deadline);
  }
}

}  // namespace quarne::compute::pool_gpu
