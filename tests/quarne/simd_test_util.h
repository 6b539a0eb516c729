// Helpers shared by the vectorised back end's tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_simd::testing {

// n pseudo-random bytes from seed.
inline std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Records the telemetry of one operation: begins it on construction,
// `finish` ends it and returns its record; telemetry is off again afterwards.
struct Recording {
  explicit Recording(std::string_view key) {
    set_pipeline_telemetry(true);
    reset_pipeline_execution_telemetry();
    begin_pipeline_operation_telemetry(key);
  }
  OperationTelemetry finish() {
    finish_pipeline_operation_telemetry();
    return take_pipeline_telemetry().operations.at(0);
  }
  ~Recording() { set_pipeline_telemetry(false); }
};

}  // namespace quarne::compute::pool_simd::testing
