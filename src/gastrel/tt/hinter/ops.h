// Instruction handlers shared between the run loop and the point instructions.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>

#include "gastrel/tt/hinter/context.h"
#include "gastrel/tt/hinter/wrap.h"

namespace gastrel::tt::hinter {

inline FontError fail(FontError::Kind kind) { return FontError(kind); }
inline FontError bad_outline(const char* text) { return FontError(FontError::Kind::InvalidOutline, text); }

// Pops a value the minimum-depth check guaranteed; an empty stack reads 0.
inline std::int32_t pop(ExecContext& c) {
  if (c.stack.empty()) return 0;
  const std::int32_t v = c.stack.back();
  c.stack.pop_back();
  return v;
}

// What a DELTA instruction applies: its argument pairs, the ppem row its
// arguments must name, and the distance of one delta step.
struct DeltaRun {
  std::int32_t pairs;
  std::int32_t row;
  std::int32_t step;
};

// Pops a DELTA instruction's pair count and charges for the pairs. At a ppem
// outside the instruction's sixteen (offset from the delta base) the pairs
// are dropped and the answer is nullopt.
inline FontResult<std::optional<DeltaRun>> delta_run(ExecContext& c, std::int32_t offset) {
  const std::int32_t n = pop(c);
  const auto half = static_cast<std::int32_t>(c.stack.size() / 2);
  const std::int32_t pairs = n < 0 ? half : std::min(n, half);
  if (auto r = c.charge(static_cast<std::uint64_t>(pairs)); !r) return std::unexpected(std::move(r.error()));
  const std::int32_t row = wrap::sub(wrap::sub(c.current_ppem(), c.gs.delta_base), offset);
  if (row < 0 || row > 15) {
    c.stack.resize(c.stack.size() - 2 * static_cast<std::size_t>(pairs));
    return std::nullopt;
  }
  const std::int32_t step = (c.gs.delta_shift >= 0 && c.gs.delta_shift <= 6) ? 1 << (6 - c.gs.delta_shift) : 0;
  return DeltaRun{pairs, row, step};
}

// Runs one of the instructions that move, touch or flip points, or DELTAP.
FontResult<void> exec_point_instruction(ExecContext& c, std::uint8_t op);

}  // namespace gastrel::tt::hinter
