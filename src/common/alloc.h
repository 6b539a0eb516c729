// Allocation of caller- or file-sized buffers: failure is a value, never an abort.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace common {

// Whole-image buffers are written once from end to end by a kernel; asking
// for huge pages there saves most of the page faults of that first touch.
// Only a hint: a kernel that refuses it faults ordinary pages.
inline constexpr std::size_t HUGE_PAGE_MIN_BYTES = std::size_t{4} << 20;
inline void prefer_huge_pages(void* p, std::size_t n) noexcept {
  constexpr std::uintptr_t PAGE = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + PAGE - 1) & ~(PAGE - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(PAGE - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The allocator of sample storage. Memory comes from calloc, so a new buffer
// reads as zero without a fill pass (a large one is fresh pages that the
// kernel zeroes on first touch, in whichever thread writes them first), and
// elements are default-initialised: making n elements writes nothing.
// Growing a vector within capacity it already had therefore leaves whatever
// those elements held before; storage is made at its final size.
//
// An allocator made with zero = false takes memory from malloc instead, for
// the one buffer a kernel overwrites whole (see try_uninit_samples). Every
// instance frees with free(), so all of them are interchangeable, and a
// vector keeps its own allocator when another is moved into it.
template <class T>
struct SampleAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;

  bool zero = true;

  SampleAllocator() = default;
  explicit constexpr SampleAllocator(bool zero_fill) noexcept : zero(zero_fill) {}
  template <class U>
  constexpr SampleAllocator(const SampleAllocator<U>& o) noexcept : zero(o.zero) {}
  SampleAllocator select_on_container_copy_construction() const noexcept { return {}; }

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* p = zero ? std::calloc(n == 0 ? 1 : n, sizeof(T)) : std::malloc(n == 0 ? 1 : n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    if (n * sizeof(T) >= HUGE_PAGE_MIN_BYTES) prefer_huge_pages(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  friend constexpr bool operator==(const SampleAllocator&, const SampleAllocator<U>&) noexcept {
    return true;
  }
};

// Pixel samples and other image-sized buffers.
template <class T>
using Samples = std::vector<T, SampleAllocator<T>>;

// A vector of n copies of `value`, or nullopt when the memory cannot be
// had. A large one is hinted to huge pages before the fill first touches it.
template <class T>
std::optional<std::vector<T>> try_filled(std::size_t n, const T& value) noexcept {
  try {
    std::vector<T> v;
    v.reserve(n);
    if (n * sizeof(T) >= HUGE_PAGE_MIN_BYTES) prefer_huge_pages(v.data(), n * sizeof(T));
    v.resize(n, value);
    return v;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

// A zero-filled vector of n elements, or nullopt when the memory cannot be had.
template <class T = std::uint8_t>
std::optional<std::vector<T>> try_zeroed(std::size_t n) noexcept {
  return try_filled<T>(n, T{});
}

// n zero samples from a zeroing allocation, without a fill pass; nullopt
// when the memory cannot be had.
template <class T = std::uint8_t>
std::optional<Samples<T>> try_zeroed_samples(std::size_t n) noexcept {
  try {
    return Samples<T>(n);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

// n samples whose contents are unspecified, for a buffer the caller writes
// whole before anyone reads it: no fill pass, and reused heap memory is not
// cleared again. The vector's later growth zero-fills as usual.
template <class T = std::uint8_t>
std::optional<Samples<T>> try_uninit_samples(std::size_t n) noexcept {
  try {
    Samples<T> raw(n, SampleAllocator<T>(false));
    Samples<T> out;
    out = std::move(raw);  // takes the storage, keeps the zero-filling allocator
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

// Reserves capacity for n elements; false when the memory cannot be had.
template <class T, class A>
bool try_reserve(std::vector<T, A>& v, std::size_t n) noexcept {
  try {
    v.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace common
