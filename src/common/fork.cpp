#include "common/fork.h"

#include <cxxabi.h>
#include <gnu/libc-version.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "common/early_exit.h"

namespace common {

// What this file relies on from the C library (glibc, read from its
// sources for each release named):
//
// - __cxa_atexit, atexit and on_exit take the lock of the list of exit
//   handlers for the registration alone (the lock exists since 2.27).
// - exit() and __cxa_finalize hold that lock while they walk the list and
//   let it go around each handler they call. __cxa_finalize(d) with d not
//   null then, still holding it, takes the fork-handler lock to unregister
//   the fork handlers registered under d. Its order is: exit-handler lock,
//   then fork-handler lock. A dlclose of a library with C++ statics calls
//   it, in whatever thread closes the library.
// - fork() takes neither lock itself around the split. A child is born
//   with the exit-handler lock taken, and waits for ever at its exit, when
//   another thread held that lock at the split.
// - From 2.36 on, fork() runs the prepare handlers, newest first, with the
//   fork-handler lock free around each call; it holds the lock from the
//   return of the last prepare handler through the split to the first
//   parent or child handler, and again between handlers. From 2.28 to 2.35
//   it holds the lock across every prepare handler, the split and every
//   parent and child handler.
//
// So, on 2.36 and later: while one thread runs this prepare handler, no
// other thread's fork that runs it too is between its own run of it and
// its parent handler (ForkMutexList below keeps the two apart), and no
// fork holds the fork-handler lock for longer than a step between two
// handlers. Registering or dropping exit entries from this prepare handler
// therefore waits only for short holds of either lock, and no fork splits
// the process while this thread holds the exit-handler lock. A fork made
// without fork handlers (vfork, posix_spawn, clone) is not kept apart; its
// child runs exec or _exit, which take no such lock.
//
// On 2.28 to 2.35 a prepare handler runs with the fork-handler lock held:
// __cxa_atexit there takes the locks in the order opposite to
// __cxa_finalize's, and a dlclose in another thread could deadlock the
// parent. There (and on any release before 2.36, any other C library) the
// fork handlers touch no exit handler; the interpreter's before-fork hook
// registers the entry instead, and no entry is ever dropped.

namespace {

std::atomic<std::uint32_t> generation{0};
std::atomic<bool> threads_started{false};
std::atomic<bool> inherited{false};

// Nothing here is built on first use, nor destroyed at exit: fork() may
// run before any other static is made and after static destructors began.
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit std::mutex list_mutex;
constinit ForkMutex* list_head = nullptr;

bool prepare_handlers_run_unlocked() {
  unsigned major = 0, minor = 0;
  return std::sscanf(gnu_get_libc_version(), "%u.%u", &major, &minor) == 2 &&
         (major > 2 || (major == 2 && minor >= 36));
}

// Read at load, before the fork handlers below are registered.
const bool entries_renewed_at_each_fork = prepare_handlers_run_unlocked();

// ---- the child's early exit ----
//
// Each fork adds an entry to the C library's list of exit handlers from
// the forking thread, before the fork: the newest entry a child inherits,
// so at the child's exit it runs after every handler the child registered
// and before any the parent did. Its argument is the registering process's
// generation: it leaves early only in a descendant that inherited threads,
// and does nothing in the process that registered it.
//
// A process registers under the token of its generation's parity, and
// drops the entries of its earlier forks by that token before it adds the
// next one, so it keeps one (with them go those of its grandparent's that
// it inherited, older than its parent's). A child never drops the entry
// its parent made for it, which is under the other token.
constinit char tokens[2] = {};
// Set while the calling thread drops entries: __cxa_finalize runs them.
constinit thread_local bool dropping_here = false;

void leave_if_forked(void* registered_in) {
  if (dropping_here) return;
  const auto registrar = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(registered_in));
  if (inherited.load(std::memory_order_relaxed) && generation.load(std::memory_order_relaxed) != registrar)
    leave_exit_early();
}

// Called with every ForkMutex held. Should the list have no room, a child
// of threads runs the parent's handlers as a process without this module
// would.
void add_exit_entry() {
  const std::uint32_t g = generation.load(std::memory_order_relaxed);
  char* token = &tokens[g & 1];
  if (entries_renewed_at_each_fork) {
    dropping_here = true;
    abi::__cxa_finalize(token);
    dropping_here = false;
  }
  abi::__cxa_atexit(leave_if_forked, reinterpret_cast<void*>(std::uintptr_t{g}), token);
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

// The forks that run these handlers pass from before_fork to in_parent one
// at a time, each holding every ForkMutex.
void before_fork() {
  ForkMutexList::take_all();
  if (entries_renewed_at_each_fork) add_exit_entry();
}

void in_parent() { ForkMutexList::release_all(); }

// Sets flags and gives back what the forking thread took: nothing here may
// wait for another thread, which the child does not have.
void in_child() {
  generation.fetch_add(1, std::memory_order_relaxed);
  if (threads_started.load(std::memory_order_relaxed)) inherited.store(true, std::memory_order_relaxed);
  ForkMutexList::release_all();
}

[[maybe_unused]] const int fork_handlers = pthread_atfork(before_fork, in_parent, in_child);

}  // namespace

std::uint32_t fork_generation() { return generation.load(std::memory_order_relaxed); }

void mark_threads_started() {
  if (!threads_started.load(std::memory_order_relaxed)) threads_started.store(true, std::memory_order_relaxed);
}

bool threads_inherited() { return inherited.load(std::memory_order_relaxed); }

void before_interpreter_fork() {
  if (entries_renewed_at_each_fork) return;
  ForkMutexList::take_all();
  add_exit_entry();
  ForkMutexList::release_all();
}

ForkMutex::ForkMutex() { ForkMutexList::add(this); }

ForkMutex::~ForkMutex() { ForkMutexList::remove(this); }

}  // namespace common
