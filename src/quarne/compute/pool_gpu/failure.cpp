// The device failure state, health checks, polls and mapping waits.
#include <algorithm>
#include <chrono>
#include <thread>

#include "common/alloc.h"
#include "common/format.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "quarne/compute/device_activity.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/throughput.h"

namespace quarne::compute::pool_gpu {

// The one-message channel of a mapping wait. The sender marks it closed when
// the layer drops the callback, sent or not.
struct MapChannel {
  std::mutex mutex;
  std::optional<std::optional<std::string>> message;
  bool closed = false;
};

namespace {

constexpr std::string_view TARGET = "compute::gpu";

// Short steps keep a short job's latency low; after this many empty polls
// longer steps keep a long one from spinning.
constexpr std::uint64_t SHORT_POLLS = 32;
constexpr std::uint64_t SHORT_STEP_NS = 50'000;
constexpr std::uint64_t LONG_STEP_NS = 1'000'000;

class SteadyWaitClock final : public WaitClock {
 public:
  std::uint64_t now_ns() const override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  // sleep_for resumes after an interruption until the whole time has passed.
  void sleep_ns(std::uint64_t ns) const override {
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  }
};


thread_local std::uint64_t expired_waits = 0;

struct MapSender {
  std::shared_ptr<MapChannel> channel;
  ~MapSender() {
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
  }
  void send(std::optional<std::string> result) {
    std::lock_guard lock(channel->mutex);
    if (!channel->message) channel->message = std::move(result);
  }
};

}  // namespace

std::string gpu_device_failed_reason(std::string_view detail) {
  return common::format("GPU device failed: {}", detail);
}

ZudError gpu_device_unavailable(std::string_view step, const std::string& detail) {
  return ZudError::value(common::format("GPU device unavailable during {}: {}", step, detail));
}

std::uint64_t gpu_waits_expired_on_this_thread() { return expired_waits; }

namespace {
// Made at load, before any thread can fork.
const common::NoDestructor<SteadyWaitClock> steady_clock;
}  // namespace

const WaitClock& steady_wait_clock() { return *steady_clock; }

std::optional<std::string> GpuInner::failure_detail() {
  if (!made_here()) return std::string(MADE_BY_PARENT);
  auto g = failure_slot->lock();
  if (!g) return std::nullopt;
  if ((*g)->failure) return (*g)->failure;
  return (*g)->uncaptured;
}

Result<void> GpuInner::ensure_healthy(std::string_view step) {
  if (auto detail = failure_detail()) {
    invalidate_resource_pools();
    return fail(gpu_device_unavailable(step, *detail));
  }
  return {};
}

Result<void> GpuInner::poll_device(std::string_view step) {
  if (auto r = ensure_healthy(step); !r) return r;
  device_->poll();
  return ensure_healthy(step);
}

void GpuInner::wait_step(std::uint64_t& empty_polls, std::uint64_t deadline) const {
  if (empty_polls != UINT64_MAX) ++empty_polls;
  const std::uint64_t now = clock_->now_ns();
  if (now >= deadline) return;
  const std::uint64_t step_ns = empty_polls <= SHORT_POLLS ? SHORT_STEP_NS : LONG_STEP_NS;
  clock_->sleep_ns(std::min(step_ns, deadline - now));
}

Result<void> GpuInner::wait_for_queue(std::string_view step, GpuBuffer* marker,
                                      SubmissionChain* chain) {
  if (auto r = ensure_healthy(step); !r) return r;
  BufferPtr own;
  if (marker == nullptr) {
    own = device_->create_buffer("gpu_queue_marker", 4, USAGE_MAP_READ | USAGE_COPY_DST);
    if (!own) return fail(ZudError::value("GPU buffer creation failed"));
    marker = own.get();
  }
  // The clear joins the queue behind every earlier submission, so the
  // mapping completes only once they have run.
  auto encoder = device_->create_command_encoder("gpu_queue_marker");
  if (!encoder) return fail(ZudError::value("GPU command encoder creation failed"));
  encoder->clear_buffer(*marker, 0, 4);
  if (auto r = submit(step, std::move(encoder), {.chain = chain}); !r) return r;
  if (auto r = wait_for_buffer_mapping(4, *marker, MapMode::Read, step); !r) {
    const std::string detail = failure_detail().value_or(r.error().message);
    return fail(gpu_device_unavailable(step, detail));
  }
  device_->unmap(*marker);
  return ensure_healthy(step);
}

void GpuInner::mark_failed(std::string text) {
  if (!made_here()) return;
  if (auto g = failure_slot->lock()) {
    if (!(*g)->failure) (*g)->failure = std::move(text);
  }
  invalidate_resource_pools();
}

void GpuInner::invalidate_resource_pools() {
  // A forked child leaves the parent's objects (and the locks a parent
  // thread may have held at the fork) alone.
  if (!made_here()) return;
  // One collection at a time; a poisoned one is left as it is.
  if (auto g = pipeline_cache.lock()) (*g)->clear();
  if (auto g = working_pools.lock()) (*g)->clear();
  if (auto g = staging_pools.lock()) (*g)->clear();
}

Result<void> GpuInner::wait_for_buffer_mapping(std::uint64_t n, GpuBuffer& buffer, MapMode mode,
                                               std::string_view step) {
  // The layer aborts the process on an empty range or one past the end.
  if (n == 0 || n > buffer.size()) {
    return fail(ZudError::internal(common::format(
        "{} mapping range 0..{} does not fit buffer \"{}\" of {} bytes", step, n, buffer.label(),
        buffer.size())));
  }
  const AtDevice at_device;
  auto channel = std::make_shared<MapChannel>();
  {
    auto sender = std::make_shared<MapSender>();
    sender->channel = channel;
    device_->map_async(buffer, mode, n, [sender](std::optional<std::string> result) {
      sender->send(std::move(result));
    });
  }
  const std::uint64_t deadline = clock_->now_ns() + gpu_wait_limit_ns();
  std::uint64_t empty_polls = 0;
  for (;;) {
    if (auto r = poll_device(step); !r) return r;
    {
      std::lock_guard lock(channel->mutex);
      if (channel->message) {
        unanswered_expiry_.store(false, std::memory_order_relaxed);
        if (!*channel->message) return {};
        return fail(ZudError::value(
            common::format("{} map_async failed: {}", step, **channel->message)));
      }
      if (channel->closed)
        return fail(ZudError::value(common::format("{} channel closed before completion", step)));
    }
    if (clock_->now_ns() >= deadline) break;
    wait_step(empty_polls, deadline);
  }
  return expire(step);
}

Result<void> GpuInner::expire(std::string_view step) {
  // The work in flight is given up on: the door turns callers away from it.
  // A wait that runs out on work already given up on is no news of the
  // device.
  const std::uint64_t last = submitted_.load(std::memory_order_acquire);
  const std::uint64_t before = given_up_.exchange(last, std::memory_order_acq_rel);
  const bool again = before >= last && finished_.load(std::memory_order_acquire) < last;
  const std::optional<std::string> failure = failure_detail();
  const std::string detail = failure.value_or("device did not complete the submission");
  std::string message =
      common::format("{} timed out after {}s: {}", step, gpu_wait_limit_seconds(), detail);
  if (again && !failure) {
    ++expired_waits;
    return fail(ZudError::value(std::move(message)));
  }
  // A device that reports nothing wrong and answered since the last expired
  // wait is slow, not lost: this caller gives up, later work still goes to
  // it, once the work given up on has finished.
  const bool answered = !unanswered_expiry_.exchange(true, std::memory_order_relaxed);
  if (!failure && answered) {
    ++expired_waits;
    ZLOG(Warn, TARGET, common::format("[GPU] {}; the device stays in use", message));
    return fail(ZudError::value(std::move(message)));
  }
  // Final for the process: every later pipeline runs on the CPU, so say so
  // loudly rather than only in the error of this one call.
  ZLOG(Error, TARGET,
       common::format("[GPU] {}; the GPU back end is disabled for the rest of the process",
                      message));
  mark_failed(message);
  device_->destroy();
  return fail(ZudError::value(std::move(message)));
}

Result<std::vector<std::uint8_t>> GpuInner::readback_bytes(std::uint64_t n, GpuBuffer& buffer) {
  constexpr std::string_view STEP = "GPU readback";
  if (auto r = wait_for_buffer_mapping(n, buffer, MapMode::Read, STEP); !r) return fail(r.error());
  const auto view = device_->mapped_view(buffer, n);
  if (view.size() != n) {
    device_->unmap(buffer);
    return fail(ZudError::internal(
        common::format("{}: the layer refused the mapped view of \"{}\"", STEP, buffer.label())));
  }
  std::vector<std::uint8_t> out;
  if (!common::try_reserve(out, view.size())) {
    device_->unmap(buffer);
    return fail(ZudError::memory(common::format("{}: cannot allocate {} bytes", STEP, n)));
  }
  out.assign(view.begin(), view.end());
  device_->unmap(buffer);
  return out;
}

}  // namespace quarne::compute::pool_gpu
