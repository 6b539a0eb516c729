// Logging facade: records carry a target ("compute::gpu"), a level, a message
// and the source line that made them. Nothing is formatted unless a sink is
// installed that wants the level.
#pragma once
#include <atomic>
#include <source_location>
#include <string>
#include <string_view>

namespace common::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// A sink receives every record at or above its threshold, from any thread.
using SinkFn = void (*)(Level level, std::string_view target, std::string_view message,
                        const std::source_location& where);

void set_sink(SinkFn sink, Level threshold);
void clear_sink();

namespace detail {
extern std::atomic<int> g_threshold;
void dispatch(Level level, std::string_view target, std::string_view message,
              const std::source_location& where);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::g_threshold.load(std::memory_order_relaxed);
}

inline void write(Level level, std::string_view target, std::string_view message,
                  const std::source_location& where = std::source_location::current()) {
  if (enabled(level)) detail::dispatch(level, target, message, where);
}

}  // namespace common::log

// The message expression is evaluated only when the level is wanted.
#define ZLOG(level, target, ...)                                                     \
  do {                                                                              \
    if (::common::log::enabled(::common::log::Level::level))                        \
      ::common::log::detail::dispatch(::common::log::Level::level, target, (__VA_ARGS__), \
                                      std::source_location::current());             \
  } while (0)
