#include "quarne/compute/pool_gpu/exit_gate.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "common/early_exit.h"
#include "common/fork.h"
#include "quarne/compute/pool_gpu/device.h"

namespace quarne::compute::pool_gpu {

namespace {

enum Stage : int { OPEN, BATCHES_STOPPED, CLOSED };

std::atomic<int> stage{OPEN};
// Scopes alive in the process, the closer's futex word. Signed: a scope a
// forked child inherited from the thread that forked ends after the
// child's count was reset.
std::atomic<std::int32_t> in_flight{0};
static_assert(std::atomic<std::int32_t>::is_always_lock_free && sizeof(in_flight) == 4);
// Admitted scopes the calling thread holds.
thread_local unsigned held = 0;

// The work of the parent's threads is not the child's to wait for.
void forget_parents_work() { in_flight.store(0, std::memory_order_relaxed); }

[[maybe_unused]] const int fork_handler = common::register_fork_handlers(nullptr, nullptr, forget_parents_work);

long futex(int op, std::int32_t value, const timespec* deadline) {
  return syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&in_flight), op, value, deadline,
                 nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Ends a scope. A futex needs no lock, so a child forked meanwhile inherits
// none held. The last one out after the close wakes the closer: it either
// sees the stage closed, or the closer, which closed before it read the
// count, reads the count without this scope.
void leave() {
  if (in_flight.fetch_sub(1, std::memory_order_seq_cst) <= 1 &&
      stage.load(std::memory_order_seq_cst) == CLOSED)
    futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

// Waits until no admitted scope is left, until the deadline at most, and
// says whether none is: the kernel sleeps only while the count is still
// the one read.
bool wait_for_work_in_flight(const timespec& deadline) {
  for (std::int32_t n; (n = in_flight.load(std::memory_order_seq_cst)) > 0;)
    if (futex(FUTEX_WAIT_BITSET_PRIVATE, n, &deadline) == -1 && errno == ETIMEDOUT)
      return in_flight.load(std::memory_order_seq_cst) <= 0;
  return true;
}

std::uint64_t ns_until(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t ns = (deadline.tv_sec - now.tv_sec) * 1'000'000'000LL +
                          (deadline.tv_nsec - now.tv_nsec);
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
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
    leave();
    return;
  }
  ++held;
}

DeviceWork::~DeviceWork() {
  if (!admitted_) return;
  --held;
  leave();
}

void stop_new_gpu_batches() {
  int open = OPEN;
  stage.compare_exchange_strong(open, BATCHES_STOPPED, std::memory_order_seq_cst);
}

bool gpu_closed_for_exit() { return stage.load(std::memory_order_seq_cst) == CLOSED; }

void finish_gpu_work_before_exit() {
  stage.store(CLOSED, std::memory_order_seq_cst);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += EXIT_WAIT_SECONDS;
  // Calls waiting at the device's door have given up by now; waits on work
  // already submitted go on until it ends or their own limit.
  bool quiet = wait_for_work_in_flight(deadline);
  // A device never made has nothing in flight; one made by the parent is
  // not this process's to wait on (its exit leaves early anyway).
  if (gpu_cell().filled() && !gpu_cell().claimed_by_another_process()) {
    // The closer's own calls are the only ones let through from here on.
    ++held;
    // Work whose wait ran out is not waited for: it has outlasted the
    // device's own wait already.
    auto inner = gpu_cell().get();
    quiet = (!inner || (*inner)->drained_within((*inner)->busy_with_expired_work()
                                                    ? 0
                                                    : ns_until(deadline))) &&
            quiet;
    --held;
  }
  // The drivers' exit handlers would tear down what still runs (a shader
  // build inside the software driver faults then): they are skipped.
  if (!quiet) common::leave_early_at_exit();
}

}  // namespace quarne::compute::pool_gpu
