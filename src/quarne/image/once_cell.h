// A cell filled at most once. The first reader that finds it empty runs the
// filler without holding any lock of the cell; readers arriving meanwhile
// block until that filler is done and then share its content. An error is
// ordinary content, so a failed computation is never retried. In a child
// made by fork() while a parent thread was filling, that filler does not
// exist: the first reader of the child fills the cell itself.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "common/fork.h"

namespace quarne {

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
    if (const T* v = peek()) return *v;
    {
      std::unique_lock lock(mutex_);
      const std::uint32_t self = common::fork_generation();
      waiters_.wait(lock, [&] { return state_.load(std::memory_order_relaxed) != FILLING || filler_ != self; });
      if (state_.load(std::memory_order_relaxed) == FILLED) return *value_;
      state_.store(FILLING, std::memory_order_relaxed);
      filler_ = self;
    }
    try {
      T computed = std::forward<F>(fill)();
      std::lock_guard lock(mutex_);
      value_.emplace(std::move(computed));
      state_.store(FILLED, std::memory_order_release);
    } catch (...) {
      // Only an exhausted allocator lands here; let the next reader try.
      std::lock_guard lock(mutex_);
      state_.store(EMPTY, std::memory_order_relaxed);
      waiters_.notify_all();
      throw;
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
  mutable std::mutex mutex_;
  std::condition_variable waiters_;
  std::optional<T> value_;
  std::atomic<std::uint8_t> state_{EMPTY};
  std::uint32_t filler_ = 0;  // fork generation of the filling thread; with mutex_
};

}  // namespace quarne
