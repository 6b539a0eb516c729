#include "common/log.h"

#include <mutex>

namespace common::log {
namespace detail {
std::atomic<int> g_threshold{static_cast<int>(Level::Off)};
}

namespace {
std::atomic<SinkFn> g_sink{nullptr};
}

void set_sink(SinkFn sink, Level threshold) {
  g_sink.store(sink, std::memory_order_release);
  detail::g_threshold.store(sink ? static_cast<int>(threshold) : static_cast<int>(Level::Off),
                            std::memory_order_release);
}

void clear_sink() { set_sink(nullptr, Level::Off); }

void detail::dispatch(Level level, std::string_view target, std::string_view message,
                      const std::source_location& where) {
  if (SinkFn sink = g_sink.load(std::memory_order_acquire)) sink(level, target, message, where);
}

}  // namespace common::log
