// Work the glyph programs of one load may do together.
#pragma once
#include <cstdint>

namespace gastrel {

inline constexpr std::uint64_t MAX_LOAD_INSTRUCTIONS = 10'000'000;
inline constexpr std::uint64_t MAX_LOAD_WORK = 10'000'000;

// Instructions and work units (loop iterations, visited points, moved stack
// values, scanned bytes) spent by the glyph programs of one load; a
// composite hints every component against the same budget.
struct HintBudget {
  std::uint64_t instructions = 0;
  std::uint64_t work = 0;
};

}  // namespace gastrel
