// How tests name a tracked mode in their traces and failure messages.
#pragma once
#include <optional>
#include <ostream>
#include <string>

#include "quarne/mode.h"

namespace quarne {

// A mode streams as its text, so failure messages read as the caller would.
inline std::ostream& operator<<(std::ostream& os, Mode m) { return os << mode_text(m); }

namespace testing {

// The mode's text, or "<none>" for an absent mode.
inline std::string mode_name(std::optional<Mode> m) {
  return m ? std::string(mode_text(*m)) : std::string("<none>");
}

}  // namespace testing
}  // namespace quarne
