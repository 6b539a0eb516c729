// A value behind a mutex that stays marked once a holder leaves by an
// exception: the value may be half edited, so later lockers are refused
// and each caller decides what a refusal means for it.
#pragma once
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace common {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(PoisonMutex& m) : m_(&m), lock_(m.mutex_), uncaught_(std::uncaught_exceptions()) {}
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_)
        m_->poisoned_.store(true, std::memory_order_release);
    }
    T& operator*() { return m_->value_; }
    T* operator->() { return &m_->value_; }

   private:
    PoisonMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  // The locked value, or none (and nothing held) once poisoned.
  std::optional<Guard> lock() {
    Guard g(*this);
    if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }
  // The locked value whether poisoned or not, for values that stay whole
  // between single edits (counters a failed holder cannot leave torn).
  Guard lock_through() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Marks the mutex as if a holder had failed (tests of the refusal paths).
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace common
