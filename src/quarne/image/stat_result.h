// Per-image statistics as the stat method reports them: nine named values in
// a fixed order, each of one of six kinds (normally one list entry per band).
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace quarne::image {

using StatPair = std::pair<std::int64_t, std::int64_t>;

// The alternatives' order is the value kind.
using StatValue = std::variant<std::int64_t, double, std::vector<std::int64_t>, std::vector<double>,
                               StatPair, std::vector<StatPair>>;

// One band's record: count, sum, sum2, mean, median, rms, var, stddev,
// extrema minimum, extrema maximum.
using StatBand = std::array<double, 10>;

struct StatResult {
  StatValue count;
  StatValue sum;
  StatValue sum2;
  StatValue mean;
  StatValue median;
  StatValue rms;
  StatValue var;
  StatValue stddev;
  StatValue extrema;

  static constexpr std::array<const char*, 9> KEYS = {
      "count", "sum", "sum2", "mean", "median", "rms", "var", "stddev", "extrema"};

  // The nine values in the order of KEYS.
  std::array<StatValue*, 9> fields() {
    return {&count, &sum, &sum2, &mean, &median, &rms, &var, &stddev, &extrema};
  }

  // One list entry per band: count and median as integers, extrema as
  // (min, max) integer pairs, the other six as doubles. Integers are the
  // doubles truncated toward zero, NaN as 0, saturating at the 64-bit range.
  static StatResult from_bands(std::span<const StatBand> bands);
};

}  // namespace quarne::image
