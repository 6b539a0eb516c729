// A value built on first use without a guard or a lock.
//
// A function-local static with a run-time initializer is guarded by a lock
// the runtime takes while it builds the value; a thread forked while another
// builds it finds that lock taken for good. Here the first users each build
// a candidate and one compare-and-swap publishes one of them; the others
// delete theirs. The published value is never freed, so no exit handler is
// registered. For tables too costly to build at compile time or at load
// (`Lazy<const Table>`), and for objects whose making is cheap to undo.
#pragma once
#include <atomic>
#include <memory>

namespace common {

template <class T>
class Lazy {
 public:
  constexpr Lazy() = default;
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  // The published value; `make()` returns a std::unique_ptr<T> and may run
  // on several threads at once, all but one result being dropped.
  template <class Make>
  T& get(Make&& make) {
    if (T* p = value_.load(std::memory_order_acquire)) return *p;
    T* fresh = make().release();
    T* published = nullptr;
    if (value_.compare_exchange_strong(published, fresh, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      return *fresh;
    delete fresh;
    return *published;
  }

 private:
  std::atomic<T*> value_{nullptr};
};

}  // namespace common
