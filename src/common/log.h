// Logging facade: records carry a target ("compute::gpu"), a level and a message.
// Nothing is formatted unless a sink is installed that wants the level.
#pragma once
#include <atomic>
#include <string>
#include <string_view>

namespace common::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// A sink receives every record at or above its threshold, from any thread.
using SinkFn = void (*)(Level level, std::string_view target, std::string_view message);

void set_sink(SinkFn sink, Level threshold);
void clear_sink();

namespace detail {
extern std::atomic<int> g_threshold;
void dispatch(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::g_threshold.load(std::memory_order_relaxed);
}

inline void write(Level level, std::string_view target, std::string_view message) {
  if (enabled(level)) detail::dispatch(level, target, message);
}

}  // namespace common::log

// The message expression is evaluated only when the level is wanted.
#define ZLOG(level, target, ...)                                                        \
  do {                                                                                 \
    if (::common::log::enabled(::common::log::Level::level))                           \
      ::common::log::detail::dispatch(::common::log::Level::level, target, (__VA_ARGS__)); \
  } while (0)
