#include "common/fork.h"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "common/early_exit.h"

namespace common {

namespace {

std::atomic<std::uint32_t> generation{0};
std::atomic<bool> threads_started{false};
std::atomic<bool> inherited{false};

// Nothing here is built on first use, nor destroyed at exit: fork() may
// run before any other static is made and after static destructors began.
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit std::mutex list_mutex;
constinit ForkMutex* list_head = nullptr;

// ---- the child's early exit ----
//
// Each fork adds an entry to the C library's list of exit handlers from
// the forking thread, before the fork: the newest entry a child inherits,
// so at the child's exit it runs after every handler the child registered
// and before any the parent did. Its argument is the registering process's
// generation: it leaves early only in a descendant that inherited threads,
// and does nothing in the process that registered it.
//
// The entries of the forks that have ended are dropped with
// __cxa_finalize, by the token they were registered under. Of the four
// tokens, a process registers under those of its generation's parity: a
// child never drops the entry its parent made for it. Of those two, new
// entries take the current side, which a drop flips before dropping the
// other: a drop never takes the entry of a fork still under way.
constinit char tokens[2][2] = {};
std::atomic<unsigned> side{0};
// Forks between their entry and the fork itself, by side.
std::atomic<int> forks_under_way[2] = {0, 0};
std::atomic<bool> dropping{false};
// The side the calling thread's fork registered under.
constinit thread_local unsigned forking_side = 0;
// Set while the calling thread drops entries: __cxa_finalize runs them.
constinit thread_local bool dropping_here = false;

void leave_if_forked(void* registered_in) {
  if (dropping_here) return;
  const auto registrar = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(registered_in));
  if (inherited.load(std::memory_order_relaxed) && generation.load(std::memory_order_relaxed) != registrar)
    leave_exit_early();
}

// Claims the current side (sequentially consistent, as the drop's flip and
// count: either the drop sees this fork under way, or this sees the flip)
// and registers the entry. Taking the list's lock here waits at most for
// another thread's short hold of it.
void add_exit_entry() {
  unsigned s = side.load();
  for (;;) {
    forks_under_way[s].fetch_add(1);
    const unsigned now = side.load();
    if (now == s) break;
    forks_under_way[s].fetch_sub(1);
    s = now;
  }
  forking_side = s;
  const std::uint32_t g = generation.load(std::memory_order_relaxed);
  // Should the list have no room, a child of threads runs the parent's
  // handlers as a process without this module would.
  abi::__cxa_atexit(leave_if_forked, reinterpret_cast<void*>(std::uintptr_t{g}), &tokens[g & 1][s]);
}

}  // namespace

// Takes the list and every mutex in it, all or none at a time: a busy one
// is waited for with nothing held and the round starts again, so holders
// that nest ForkMutexes in any order cannot deadlock with fork().
class ForkMutexList {
 public:
  static void add(ForkMutex* m) {
    std::lock_guard lock(list_mutex);
    m->next_ = list_head;
    if (list_head != nullptr) list_head->prev_ = m;
    list_head = m;
  }

  static void remove(ForkMutex* m) {
    std::lock_guard lock(list_mutex);
    (m->prev_ != nullptr ? m->prev_->next_ : list_head) = m->next_;
    if (m->next_ != nullptr) m->next_->prev_ = m->prev_;
  }

  static void take_all() {
    for (;;) {
      list_mutex.lock();
      ForkMutex* busy = nullptr;
      for (ForkMutex* m = list_head; m != nullptr; m = m->next_) {
        if (!m->try_lock()) {
          busy = m;
          break;
        }
      }
      if (busy == nullptr) return;
      for (ForkMutex* m = list_head; m != busy; m = m->next_) m->unlock();
      list_mutex.unlock();
      busy->lock();
      busy->unlock();
    }
  }

  // The forking thread took them all; it gives them back on both sides.
  static void release_all() {
    for (ForkMutex* m = list_head; m != nullptr; m = m->next_) m->unlock();
    list_mutex.unlock();
  }
};

namespace {

void before_fork() {
  add_exit_entry();
  ForkMutexList::take_all();
}

void in_parent() {
  ForkMutexList::release_all();
  forks_under_way[forking_side].fetch_sub(1);
}

// Sets flags and gives back what the forking thread took: nothing here may
// wait for another thread, which the child does not have.
void in_child() {
  generation.fetch_add(1, std::memory_order_relaxed);
  if (threads_started.load(std::memory_order_relaxed)) inherited.store(true, std::memory_order_relaxed);
  forks_under_way[0].store(0, std::memory_order_relaxed);
  forks_under_way[1].store(0, std::memory_order_relaxed);
  dropping.store(false, std::memory_order_relaxed);
  ForkMutexList::release_all();
}

[[maybe_unused]] const int fork_handlers = pthread_atfork(before_fork, in_parent, in_child);

}  // namespace

std::uint32_t fork_generation() { return generation.load(std::memory_order_relaxed); }

void mark_threads_started() {
  if (!threads_started.load(std::memory_order_relaxed)) threads_started.store(true, std::memory_order_relaxed);
}

bool threads_inherited() { return inherited.load(std::memory_order_relaxed); }

void forget_finished_forks() {
  if (dropping.exchange(true)) return;  // another thread is at it
  const unsigned old = side.fetch_xor(1);
  if (forks_under_way[old].load() == 0) {
    dropping_here = true;
    abi::__cxa_finalize(&tokens[generation.load(std::memory_order_relaxed) & 1][old]);
    dropping_here = false;
  }
  dropping.store(false);
}

ForkMutex::ForkMutex() { ForkMutexList::add(this); }

ForkMutex::~ForkMutex() { ForkMutexList::remove(this); }

}  // namespace common
