#include "common/fork.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "common/early_exit.h"

namespace common {

namespace {

std::atomic<std::uint32_t> generation{0};
std::atomic<bool> threads_started{false};
std::atomic<bool> inherited{false};

// Every live ForkMutex. Kept for the life of the process: fork() may run
// after static destructors have begun.
struct Registry {
  std::mutex mutex;
  std::vector<ForkMutex*> all;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Takes the registry and every mutex in it, all or none at a time: a busy
// one is waited for with nothing held and the round starts again, so
// holders that nest ForkMutexes in any order cannot deadlock with fork().
void before_fork() {
  Registry& r = registry();
  for (;;) {
    r.mutex.lock();
    ForkMutex* busy = nullptr;
    std::size_t taken = 0;
    for (; taken < r.all.size(); ++taken) {
      if (!r.all[taken]->try_lock()) {
        busy = r.all[taken];
        break;
      }
    }
    if (busy == nullptr) return;
    for (std::size_t i = 0; i < taken; ++i) r.all[i]->unlock();
    r.mutex.unlock();
    busy->lock();
    busy->unlock();
  }
}

// The forking thread took them all; it gives them back on both sides.
void release_all() {
  Registry& r = registry();
  for (ForkMutex* m : r.all) m->unlock();
  r.mutex.unlock();
}

// Handlers run last registered first: this one runs after every handler
// the child registers and before all it inherited. The C library has made
// its allocator usable in the child by now.
void in_child() {
  generation.fetch_add(1, std::memory_order_relaxed);
  if (threads_started.load(std::memory_order_relaxed)) {
    inherited.store(true, std::memory_order_relaxed);
    leave_early_at_exit();
  }
  release_all();
}

[[maybe_unused]] const int fork_handlers = pthread_atfork(before_fork, release_all, in_child);

}  // namespace

std::uint32_t fork_generation() { return generation.load(std::memory_order_relaxed); }

void mark_threads_started() {
  if (!threads_started.load(std::memory_order_relaxed)) threads_started.store(true, std::memory_order_relaxed);
}

bool threads_inherited() { return inherited.load(std::memory_order_relaxed); }

ForkMutex::ForkMutex() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  try {
    r.all.push_back(this);
  } catch (const std::bad_alloc&) {
    // Left out of fork's sweep: a plain mutex.
  }
}

ForkMutex::~ForkMutex() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.all.erase(std::remove(r.all.begin(), r.all.end(), this), r.all.end());
}

}  // namespace common
