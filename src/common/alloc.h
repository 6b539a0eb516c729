// Allocation of caller- or file-sized buffers: failure is a value, never an abort.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

namespace common {

// A zero-filled vector of n elements, or nullopt when the memory cannot be had.
template <class T = std::uint8_t>
std::optional<std::vector<T>> try_zeroed(std::size_t n) noexcept {
  try {
    return std::vector<T>(n);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

// Reserves capacity for n elements; false when the memory cannot be had.
template <class T>
bool try_reserve(std::vector<T>& v, std::size_t n) noexcept {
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
