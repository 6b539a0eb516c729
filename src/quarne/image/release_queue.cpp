#include "quarne/image/release_queue.h"

#include <utility>
#include <vector>

namespace quarne::detail {

void release_later(std::shared_ptr<const void> handle) noexcept {
  if (!handle) return;
  thread_local std::vector<std::shared_ptr<const void>> queue;
  thread_local bool draining = false;
  try {
    queue.push_back(std::move(handle));
  } catch (...) {
    // No room to queue: drop it here and now (recursing as deep as it nests).
    handle.reset();
    return;
  }
  if (draining) return;
  draining = true;
  while (!queue.empty()) {
    std::shared_ptr<const void> next = std::move(queue.back());
    queue.pop_back();
    next.reset();  // may queue more
  }
  draining = false;
  if (queue.capacity() > 4096) queue = {};
}

}  // namespace quarne::detail
