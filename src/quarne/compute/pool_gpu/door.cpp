// The door to the device's queue: every submission passes here, one at a
// time and only onto an idle device, so that no thread ever sits inside
// the driver's submission behind work still running, and no poll waits for
// such a thread. A caller waits here for its own chain's work as long as
// that work's wait, and for other callers' work as long as its call's wait.
#include <cmath>

#include "common/checked.h"
#include "common/format.h"
#include "quarne/compute/device_activity.h"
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

// Seconds as a message gives them: to the hundredth, without trailing zeros.
double message_seconds(std::uint64_t ns) {
  return std::round(static_cast<double>(ns) / 1e7) / 100.0;
}

// A stretch of a call's wait for other callers' work, added to the call
// when it ends.
class OthersWait {
 public:
  OthersWait(const WaitClock& clock, GpuCall& call) : clock_(clock), call_(call) {}
  ~OthersWait() { stop(); }
  void start(std::uint64_t now) {
    if (waiting_) return;
    waiting_ = true;
    since_ = now;
  }
  void stop() {
    if (waiting_) call_.add_wait(clock_.now_ns() - since_);
    waiting_ = false;
  }
  // The call's whole wait until `now`, this stretch included.
  std::uint64_t call_waited(std::uint64_t now) const {
    const std::uint64_t stretch = waiting_ && now > since_ ? now - since_ : 0;
    return common::saturating_add(call_.waited_ns(), stretch);
  }

 private:
  const WaitClock& clock_;
  GpuCall& call_;
  bool waiting_ = false;
  std::uint64_t since_ = 0;
};

}  // namespace

std::uint64_t gpu_door_refusals_on_this_thread() { return door_refusals; }

thread_local GpuCall::State* GpuCall::current_ = nullptr;

GpuCall::GpuCall() : state_(current_), outermost_(current_ == nullptr) {
  if (outermost_) {
    state_ = &own_;
    current_ = &own_;
  }
}

GpuCall::~GpuCall() {
  if (outermost_) current_ = nullptr;
}

void GpuCall::add_wait(std::uint64_t ns) {
  state_->waited_ns = common::saturating_add(state_->waited_ns, ns);
}

std::uint64_t GpuCall::wait_left_ns() const {
  const std::uint64_t limit = gpu_wait_limit_ns();
  return state_->waited_ns < limit ? limit - state_->waited_ns : 0;
}

bool GpuCall::leaves_device() {
  const State* call = current_;
  return call != nullptr && (call->on_host || call->waited_ns >= gpu_wait_limit_ns());
}

GpuCall::OnHost::OnHost(std::string_view why) : outer_(call_.state_->on_host) {
  call_.state_->on_host = why;
}

GpuCall::OnHost::~OnHost() { call_.state_->on_host = outer_; }

GpuInner::InFlight GpuInner::in_flight() const {
  // The deadline is stored before the number that makes it visible: read
  // again until the number held still, so all three are of one submission.
  for (;;) {
    InFlight f;
    f.last = submitted_.load(std::memory_order_acquire);
    f.finished = finished_.load(std::memory_order_acquire) >= f.last;
    f.given_up = given_up_.load(std::memory_order_acquire) >= f.last;
    f.deadline_ns = deadline_ns_.load(std::memory_order_acquire);
    if (submitted_.load(std::memory_order_acquire) == f.last) return f;
  }
}

bool GpuInner::expired_in_flight() const {
  const InFlight f = in_flight();
  return !f.finished && (f.given_up || clock_->now_ns() >= f.deadline_ns);
}

ZudError GpuInner::busy_refusal(std::string_view step, std::uint64_t waited_ns) {
  const std::string_view why =
      expired_in_flight() ? GPU_BUSY_WITH_EXPIRED_WORK : GPU_BUSY_WITH_OTHERS_WORK;
  return refused(common::format("{} ({} waited {}s)", why, step, message_seconds(waited_ns)));
}

std::optional<ZudError> GpuInner::call_refusal(std::string_view step) {
  if (!GpuCall::leaves_device()) return std::nullopt;
  const GpuCall call;
  if (auto why = call.on_host()) return refused(std::string(*why));
  return busy_refusal(step, call.waited_ns());
}

Result<void> GpuInner::submit(std::string_view step, std::unique_ptr<GpuCommandEncoder> encoder,
                              const DoorCall& call) {
  std::vector<std::unique_ptr<GpuCommandEncoder>> one;
  one.push_back(std::move(encoder));
  return submit(step, std::move(one), call);
}

Result<void> GpuInner::submit(std::string_view step,
                              std::vector<std::unique_ptr<GpuCommandEncoder>> encoders,
                              const DoorCall& call) {
  GpuCall joined;  // the caller's call, or one of this submission alone
  const AtDevice at_device;
  if (auto refusal = call_refusal(step)) return fail(std::move(*refusal));
  SubmissionChain& chain = call.chain != nullptr ? *call.chain : joined.chain();
  const std::uint64_t limit = gpu_wait_limit_ns();
  OthersWait others(*clock_, joined);
  std::uint64_t empty_polls = 0;
  for (;;) {
    if (auto r = ensure_healthy(step); !r) return r;
    // From the exit's close on, the device is left to finish what it has.
    if (gpu_closed_for_exit()) return fail(refused(DEVICE_CLOSED_FOR_EXIT));
    {
      std::lock_guard lock(submit_mutex_);
      const std::uint64_t last = submitted_.load(std::memory_order_acquire);
      if (finished_.load(std::memory_order_acquire) >= last) {
        others.stop();
        const std::uint64_t number = last + 1;
        deadline_ns_.store(clock_->now_ns() + gpu_wait_limit_ns(), std::memory_order_release);
        device_->submit_all(std::move(encoders));
        submitted_.store(number, std::memory_order_release);
        chain.last = number;
        // The device lives as long as the process (or, in tests, as the
        // fake layer that holds the report).
        device_->on_submitted_work_done([this, number] {
          // Work that finished is the device answering, also after a wait
          // on it gave up.
          if (raise_to(finished_, number))
            unanswered_expiry_.store(false, std::memory_order_relaxed);
        });
        return ensure_healthy(step);
      }
    }
    const std::uint64_t now = clock_->now_ns();
    const InFlight f = in_flight();
    const bool expired = f.given_up || now >= f.deadline_ns;
    // The caller's own work outlasting its wait is this wait running out.
    const bool own = chain.last == f.last && !f.given_up;
    std::uint64_t left = 0;  // of the call's wait for others' work
    if (own) {
      others.stop();
      if (expired) return expire(step);
    } else {
      others.start(now);
      if (expired && call.when_busy == WhenBusy::Decline)
        return fail(refused(std::string(GPU_BUSY_WITH_EXPIRED_WORK)));
      const std::uint64_t waited = others.call_waited(now);
      if (waited >= limit) return fail(busy_refusal(step, waited));
      left = limit - waited;
    }
    device_->poll();
    if (finished_.load(std::memory_order_acquire) >= submitted_.load(std::memory_order_acquire))
      continue;
    const std::uint64_t patience = common::saturating_add(now, left);
    wait_step(empty_polls, own       ? f.deadline_ns
                           : expired ? patience
                                     : std::min(f.deadline_ns, patience));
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
