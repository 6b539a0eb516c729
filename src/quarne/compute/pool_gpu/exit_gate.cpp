#include "quarne/compute/pool_gpu/exit_gate.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "quarne/compute/pool_gpu/device.h"

namespace quarne::compute::pool_gpu {

namespace {

enum Stage : int { OPEN, BATCHES_STOPPED, CLOSED };

std::atomic<int> stage{OPEN};
// Admitted scopes alive in the process. Signed: a scope a forked child
// inherited from the thread that forked ends after the child's count was
// reset.
std::atomic<std::int64_t> in_flight{0};
// Admitted scopes the calling thread holds.
thread_local unsigned held = 0;

// The work of the parent's threads is not the child's to wait for.
void forget_parents_work() { in_flight.store(0, std::memory_order_relaxed); }

[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, forget_parents_work);

// Waits until no admitted scope is left, for at most the wait limit.
void wait_for_work_in_flight() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(MAPPING_TIMEOUT_SECONDS);
  while (in_flight.load(std::memory_order_seq_cst) > 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// The count goes up before the stage is read, and the closer sets the
// stage before it reads the count (both sequentially consistent): either
// the scope sees the device closed, or the closer sees the scope.
DeviceWork::DeviceWork(DeviceWorkKind kind) {
  in_flight.fetch_add(1, std::memory_order_seq_cst);
  const int s = stage.load(std::memory_order_seq_cst);
  const bool lasting = kind == DeviceWorkKind::UntilDeviceCloses;
  admitted_ = s == OPEN || (s == BATCHES_STOPPED && lasting) || (s == CLOSED && lasting && held > 0);
  if (!admitted_) {
    in_flight.fetch_sub(1, std::memory_order_release);
    return;
  }
  ++held;
}

DeviceWork::~DeviceWork() {
  if (!admitted_) return;
  --held;
  in_flight.fetch_sub(1, std::memory_order_release);
}

void stop_new_gpu_batches() {
  int open = OPEN;
  stage.compare_exchange_strong(open, BATCHES_STOPPED, std::memory_order_seq_cst);
}

void finish_gpu_work_before_exit() {
  stage.store(CLOSED, std::memory_order_seq_cst);
  // Past the limit the exit goes on: a stalled device must not hang it.
  wait_for_work_in_flight();
  // A device never made has nothing queued; one made by the parent is not
  // this process's to wait on.
  if (!gpu_cell().filled()) return;
  // The closer's own calls are the only ones let through from here on.
  ++held;
  if (auto inner = gpu_cell().get(); inner && !(*inner)->failure_detail())
    (void)(*inner)->wait_for_queue("GPU exit");
  --held;
}

}  // namespace quarne::compute::pool_gpu
