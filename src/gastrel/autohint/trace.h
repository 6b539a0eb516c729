// The autohinter's trace lines: one log target, formatted only when tracing is on.
#pragma once
#include <string_view>

#include "common/format.h"
#include "common/log.h"

namespace gastrel::autohint {

inline bool trace_on() { return common::log::enabled(common::log::Level::Trace); }

template <class... A>
void trace(std::string_view pattern, const A&... args) {
  common::log::write(common::log::Level::Trace, "autohint::pipeline", common::format(pattern, args...));
}

}  // namespace gastrel::autohint
