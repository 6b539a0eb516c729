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

// A record's source file relative to the project root. Builds name sources
// either from the root ("./src/...") or, when the compiler cache rewrites
// them, from the build folder one level below it ("../src/...").
inline const char* source_path(const char* file) {
  for (;;) {
    if (file[0] == '.' && file[1] == '/') file += 2;
    else if (file[0] == '.' && file[1] == '.' && file[2] == '/') file += 3;
    else return file;
  }
}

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
