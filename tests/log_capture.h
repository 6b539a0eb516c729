// Log records captured in a test, through the logging facade's sink.
#pragma once
#include <algorithm>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace test_support {

// Collects the log lines at `level` or above written while it lives, as
// "target|message"; given a target, only that target's messages, bare.
class LogCapture {
 public:
  explicit LogCapture(common::log::Level level = common::log::Level::Warn, std::string only_target = {}) {
    records().clear();
    filter() = std::move(only_target);
    common::log::set_sink(&collect, level);
  }
  ~LogCapture() { common::log::clear_sink(); }
  const std::vector<std::string>& lines() const { return records(); }
  bool has(const std::string& text) const {
    return std::find(records().begin(), records().end(), text) != records().end();
  }

 private:
  static std::vector<std::string>& records() {
    static std::vector<std::string> r;
    return r;
  }
  static std::string& filter() {
    static std::string f;
    return f;
  }
  static void collect(common::log::Level, std::string_view target, std::string_view msg,
                      const std::source_location&) {
    static std::mutex mutex;  // records may come from several threads
    std::lock_guard lock(mutex);
    if (filter().empty()) {
      records().push_back(std::string(target) + "|" + std::string(msg));
    } else if (target == filter()) {
      records().push_back(std::string(msg));
    }
  }
};

}  // namespace test_support
