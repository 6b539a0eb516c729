// Instruction handlers shared between the run loop and the point instructions.
#pragma once
#include <cstdint>

#include "gastrel/tt/hinter/context.h"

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

// Runs one of the instructions that move, touch or flip points, or DELTAP.
FontResult<void> exec_point_instruction(ExecContext& c, std::uint8_t op);

}  // namespace gastrel::tt::hinter
