// Identifiers of the compute back ends.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarne/error.h"

namespace quarne {

// A compute back end. Wraps a plain enumeration so that `Backend::Cpu`,
// switches and ordered sets all work on it directly.
class Backend {
 public:
  enum Value : std::uint8_t { Cpu = 0, Gpu = 1, Simd = 2 };

  constexpr Backend(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }
  constexpr Value value() const { return v_; }

  // Case-insensitive "cpu", "gpu" or "simd"; nothing else (no trimming).
  static std::optional<Backend> parse(std::string_view name);
  // parse, with the Python layer's error for an unknown name.
  static Result<Backend> parse_or_error(std::string_view name);

  // "Cpu", "Gpu", "Simd".
  std::string_view display() const;
  // "cpu", "gpu", "simd": the names Python sees.
  std::string_view lower_name() const;
  // "CPU", "GPU", "SIMD": the names routing errors use.
  std::string_view upper_name() const;

 private:
  Value v_;
};

}  // namespace quarne
