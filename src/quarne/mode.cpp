#include "quarne/mode.h"

namespace quarne {

std::string_view format_text(Mode m) { return mode_text(m); }

}  // namespace quarne
