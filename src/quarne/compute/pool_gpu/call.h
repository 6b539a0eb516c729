// One call into the library, as far as the GPU device's door is concerned:
// how long it has waited for other callers' work, and whether the rest of
// it leaves the device alone.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarne::compute::pool_gpu {

// The submissions one caller makes in turn (a batch's chunks, a tiled
// resize's tiles, an executor's flights). The door tells the caller's own
// work in flight from others' by it, whichever thread submits.
struct SubmissionChain {
  std::uint64_t last = 0;  // the door's number of its last submission; 0 before the first
};

// One call, however many submissions it makes and whatever it runs
// underneath: a Python call into the module opens one, and every batch it
// runs (second images at any depth, halves, samples, host answers,
// readbacks), every tiled resize, executor flight and download joins it.
// Calls nest: only the outermost one on a thread has a wait of its own,
// the ones inside it share that wait. Its wait for other callers' work is
// counted over all its submissions, and the time its own submissions run is
// no part of it: in all it waits at most one wait limit. Once that wait is
// spent, the rest of the call leaves the device alone.
class GpuCall {
 public:
  // Joins the call under way on this thread, or begins one when none is.
  GpuCall();
  ~GpuCall();
  GpuCall(const GpuCall&) = delete;
  GpuCall& operator=(const GpuCall&) = delete;

  // The call's submissions, for callers that keep no chain of their own.
  SubmissionChain& chain() { return state_->chain; }
  // How long the call has waited for other callers' work, in all.
  std::uint64_t waited_ns() const { return state_->waited_ns; }
  void add_wait(std::uint64_t ns);
  // What is left of the call's wait under the wait limit now.
  std::uint64_t wait_left_ns() const;
  // Why the call answers on the host, within an OnHost scope.
  std::optional<std::string_view> on_host() const { return state_->on_host; }
  // Whether the rest of the calling thread's call under way, if any, leaves
  // the device alone: it answers on the host, or its wait is spent.
  static bool leaves_device();

  class OnHost;

 private:
  struct State {
    SubmissionChain chain;
    std::uint64_t waited_ns = 0;
    std::optional<std::string_view> on_host;  // why it answers on the host
  };
  static thread_local State* current_;  // the calling thread's call under way
  State own_;
  State* state_;
  bool outermost_;
};

// Within its scope the calling thread's call answers on the host, for `why`
// (which outlives the scope): no batch it runs goes to the device, and
// nothing it submits passes the door.
class GpuCall::OnHost {
 public:
  explicit OnHost(std::string_view why);
  ~OnHost();
  OnHost(const OnHost&) = delete;
  OnHost& operator=(const OnHost&) = delete;

 private:
  GpuCall call_;
  std::optional<std::string_view> outer_;
};

}  // namespace quarne::compute::pool_gpu
