#include "quarne/image/release_queue.h"

#include <utility>
#include <vector>

namespace quarne::detail {

namespace {

// Set once this thread's queue is destroyed: an image dropped after that
// (by an object that outlives the thread's own variables) is dropped at once.
thread_local bool queue_gone = false;

struct Queue {
  std::vector<std::shared_ptr<const void>> items;
  bool draining = false;
  ~Queue() { queue_gone = true; }
};

}  // namespace

void release_later(std::shared_ptr<const void> handle) noexcept {
  if (!handle) return;
  if (queue_gone) {
    handle.reset();
    return;
  }
  thread_local Queue queue;
  try {
    queue.items.push_back(std::move(handle));
  } catch (...) {
    // No room to queue: drop it here and now (recursing as deep as it nests).
    handle.reset();
    return;
  }
  if (queue.draining) return;
  queue.draining = true;
  while (!queue.items.empty()) {
    std::shared_ptr<const void> next = std::move(queue.items.back());
    queue.items.pop_back();
    next.reset();  // may queue more
  }
  queue.draining = false;
  if (queue.items.capacity() > 4096) queue.items = {};
}

}  // namespace quarne::detail
