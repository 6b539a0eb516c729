// A cell filled at most once. The first reader that finds it empty runs the
// filler without holding any lock of the cell; readers arriving meanwhile
// block until that filler is done and then share its content. An error is
// ordinary content, so a failed computation is never retried. A reader may
// bound its wait (CellWait), but only for the time the filling thread spends
// at the GPU device: while it computes on the CPU the reader would only
// repeat its work, so it waits. A reader whose bound runs out while the
// filler is at the device computes the content itself as the cell's one
// stand-in filler and offers it; whichever result is done first fills the
// cell, and readers giving up after it wait for either. So the content is
// computed at most twice. In a child made by fork() while a parent thread
// was filling, that filler does not exist: the first reader of the child
// fills the cell itself.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/fork.h"
#include "quarne/compute/device_activity.h"

namespace quarne {

// How long a reader may wait for a filler at the device, and how long it
// did (time the filler spent elsewhere is not counted).
struct CellWait {
  std::uint64_t allowed_ns = 0;
  std::uint64_t waited_ns = 0;
  // Whether it gave up and computed the content itself.
  bool gave_up = false;
};

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  explicit OnceCell(T value) : value_(std::move(value)), state_(FILLED) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The content when filled, else null; never blocks (a cell being filled
  // counts as empty).
  const T* peek() const noexcept {
    return state_.load(std::memory_order_acquire) == FILLED ? &*value_ : nullptr;
  }
  bool is_filled() const noexcept { return peek() != nullptr; }

  // The content, running `fill` first when the cell is empty. `fill` must not
  // ask this same cell (a cycle would wait for itself).
  template <class F>
  const T& get_or_fill(F&& fill) {
    return fill_or_wait(fill, nullptr, fill);
  }

  // As above, but the wait for a filler at the device is bounded by `wait`:
  // once it runs out there, this reader computes the content with
  // `stand_in` (unless another reader already does) and offers it.
  template <class F, class S>
  const T& get_or_fill(F&& fill, CellWait& wait, S&& stand_in) {
    return fill_or_wait(fill, &wait, stand_in);
  }

  // The content, filled with `value` first when the cell is not filled yet,
  // also while another thread fills it: that thread's result is dropped.
  const T& offer(T value) {
    {
      std::lock_guard lock(mutex_);
      if (state_.load(std::memory_order_relaxed) == FILLED) return *value_;
      value_.emplace(std::move(value));
      state_.store(FILLED, std::memory_order_release);
    }
    waiters_.notify_all();
    return *value_;
  }

  // Fills the cell with `value` when it is empty and nobody is filling it.
  bool try_fill(T value) {
    std::lock_guard lock(mutex_);
    if (state_.load(std::memory_order_relaxed) != EMPTY) return false;
    value_.emplace(std::move(value));
    state_.store(FILLED, std::memory_order_release);
    waiters_.notify_all();
    return true;
  }

 private:
  static constexpr std::uint8_t EMPTY = 0, FILLING = 1, FILLED = 2;
  // How often a bounded reader looks at where the filler is.
  static constexpr std::chrono::milliseconds LOOK_EVERY{5};

  // Samples the filler's time at the device for a bounded reader, and
  // passes it on to the reader's own tally, so that readers of what the
  // reader computes see through it in turn.
  class FillerWatch {
   public:
    explicit FillerWatch(std::shared_ptr<const compute::DeviceActivity> filler)
        : filler_(std::move(filler)), seen_(filler_->read(compute::activity_now_ns()).device_ns) {}
    ~FillerWatch() {
      if (through_) compute::DeviceActivity::of_this_thread()->add_through(0, false);
    }
    // Whether the filler is at the device now; its device time since the
    // last look goes to `wait`.
    bool look(CellWait& wait) {
      const auto r = filler_->read(compute::activity_now_ns());
      const std::uint64_t ns = r.device_ns > seen_ ? r.device_ns - seen_ : 0;
      seen_ = std::max(seen_, r.device_ns);
      wait.waited_ns += ns;
      if (ns > 0 || r.at_device != through_)
        compute::DeviceActivity::of_this_thread()->add_through(ns, r.at_device);
      through_ = r.at_device;
      return r.at_device;
    }

   private:
    std::shared_ptr<const compute::DeviceActivity> filler_;
    std::uint64_t seen_;
    bool through_ = false;
  };

  template <class F, class S>
  const T& fill_or_wait(F& fill, CellWait* wait, S& stand_in) {
    if (const T* v = peek()) return *v;
    {
      std::unique_lock lock(mutex_);
      const std::uint32_t self = common::fork_generation();
      const auto busy = [&] {
        return state_.load(std::memory_order_relaxed) == FILLING && filler_ == self;
      };
      if (busy() && wait != nullptr && !stand_in_) {
        FillerWatch watch(filler_activity_);
        while (busy()) {
          const bool at_device = watch.look(*wait);
          if (at_device && !stand_in_ && wait->waited_ns >= wait->allowed_ns) {
            stand_in_ = true;
            wait->gave_up = true;
            lock.unlock();
            return compute_stand_in(stand_in);
          }
          if (stand_in_) break;  // another reader computes it: wait for either
          waiters_.wait_for(lock, LOOK_EVERY);
        }
      }
      waiters_.wait(lock, [&] { return !busy(); });
      if (state_.load(std::memory_order_relaxed) == FILLED) return *value_;
      state_.store(FILLING, std::memory_order_relaxed);
      filler_ = self;
      filler_activity_ = compute::DeviceActivity::of_this_thread();
      stand_in_ = false;
    }
    try {
      T computed = fill();
      std::lock_guard lock(mutex_);
      // A reader that gave up on this filling may have offered its own.
      if (state_.load(std::memory_order_relaxed) != FILLED) {
        value_.emplace(std::move(computed));
        state_.store(FILLED, std::memory_order_release);
      }
      filler_activity_.reset();
    } catch (...) {
      // Only an exhausted allocator lands here; let the next reader try.
      std::lock_guard lock(mutex_);
      if (state_.load(std::memory_order_relaxed) != FILLED)
        state_.store(EMPTY, std::memory_order_relaxed);
      filler_activity_.reset();
      waiters_.notify_all();
      throw;
    }
    waiters_.notify_all();
    return *value_;
  }

  template <class S>
  const T& compute_stand_in(S& stand_in) {
    try {
      return offer(stand_in());
    } catch (...) {
      std::lock_guard lock(mutex_);
      stand_in_ = false;
      waiters_.notify_all();
      throw;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable waiters_;
  std::optional<T> value_;
  std::atomic<std::uint8_t> state_{EMPTY};
  // With mutex_: the filling thread's fork generation and tally, and
  // whether a reader that gave up on it computes the content meanwhile.
  std::uint32_t filler_ = 0;
  std::shared_ptr<const compute::DeviceActivity> filler_activity_;
  bool stand_in_ = false;
};

}  // namespace quarne
