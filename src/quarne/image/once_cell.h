// A cell filled at most once. The first reader that finds it empty runs the
// filler without holding any lock of the cell; readers arriving meanwhile
// block until that filler is done and then share its content. An error is
// ordinary content, so a failed computation is never retried. A reader may
// bound its wait (CellWait): one that gives up computes the content itself
// and offers it, and whichever result is done first fills the cell. In a child
// made by fork() while a parent thread was filling, that filler does not
// exist: the first reader of the child fills the cell itself.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "common/fork.h"

namespace quarne {

// How long a reader may wait for another thread's filling, and how long it
// did (added to `waited`, which the reader may carry over several cells).
struct CellWait {
  std::chrono::steady_clock::time_point give_up;
  std::chrono::steady_clock::duration waited{};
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
    return *fill_or_wait(std::forward<F>(fill), nullptr);
  }

  // As above, but the wait for another thread's filling ends at
  // wait.give_up: null when it ended with that thread still filling.
  template <class F>
  const T* get_or_fill(F&& fill, CellWait& wait) {
    return fill_or_wait(std::forward<F>(fill), &wait);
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

  template <class F>
  const T* fill_or_wait(F&& fill, CellWait* wait) {
    if (const T* v = peek()) return v;
    {
      std::unique_lock lock(mutex_);
      const std::uint32_t self = common::fork_generation();
      const auto free = [&] {
        return state_.load(std::memory_order_relaxed) != FILLING || filler_ != self;
      };
      if (wait == nullptr) {
        waiters_.wait(lock, free);
      } else if (!free()) {
        const auto since = std::chrono::steady_clock::now();
        const bool done = waiters_.wait_until(lock, wait->give_up, free);
        wait->waited += std::chrono::steady_clock::now() - since;
        if (!done) return nullptr;
      }
      if (state_.load(std::memory_order_relaxed) == FILLED) return &*value_;
      state_.store(FILLING, std::memory_order_relaxed);
      filler_ = self;
    }
    try {
      T computed = std::forward<F>(fill)();
      std::lock_guard lock(mutex_);
      // A reader that gave up on this filling may have offered its own.
      if (state_.load(std::memory_order_relaxed) != FILLED) {
        value_.emplace(std::move(computed));
        state_.store(FILLED, std::memory_order_release);
      }
    } catch (...) {
      // Only an exhausted allocator lands here; let the next reader try.
      std::lock_guard lock(mutex_);
      if (state_.load(std::memory_order_relaxed) != FILLED)
        state_.store(EMPTY, std::memory_order_relaxed);
      waiters_.notify_all();
      throw;
    }
    waiters_.notify_all();
    return &*value_;
  }

  mutable std::mutex mutex_;
  std::condition_variable waiters_;
  std::optional<T> value_;
  std::atomic<std::uint8_t> state_{EMPTY};
  std::uint32_t filler_ = 0;  // fork generation of the filling thread; with mutex_
};

}  // namespace quarne
