// Storage for an object of static storage that is never destroyed.
//
// When the host process exits, the runtime runs static destructors while
// threads the host leaves running (a Python program's daemon threads) may
// still be inside the libraries, using the caches, tables, pools and locks
// those statics hold. Every static object of the libraries with a
// non-trivial destructor therefore lives in a NoDestructor (or is made with
// new and never deleted): the process ends with all of them intact, and no
// destructor is registered to run at exit.
#pragma once
#include <new>
#include <utility>

namespace common {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() { return *ptr(); }
  const T& get() const { return *ptr(); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return ptr(); }
  const T* operator->() const { return ptr(); }

 private:
  T* ptr() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* ptr() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  alignas(T) unsigned char storage_[sizeof(T)];
};

namespace detail {
// Made at load, before any thread runs, rather than on first use behind a
// guard that a fork could leave taken.
template <class T>
inline const NoDestructor<T> EMPTY_VALUE{};
}  // namespace detail

// A default-made T of static storage, for a reference where an optional
// value is absent.
template <class T>
const T& empty_value() {
  return *detail::EMPTY_VALUE<T>;
}

}  // namespace common
