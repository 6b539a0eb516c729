#include "common/fork.h"

#include <cxxabi.h>
#include <gnu/libc-version.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "common/early_exit.h"

namespace common {

// What this file relies on from the C library (glibc, read from its
// sources for each release named):
//
// - __cxa_atexit, atexit and on_exit take the exit-handler lock for the
//   registration alone (the lock exists since 2.27); under it they take
//   malloc's lock when the list needs a new block.
// - exit() and __cxa_finalize hold that lock while they walk the list and
//   let it go around each handler they call. __cxa_finalize(d) with d not
//   null then, still holding it, takes the fork-handler lock to remove the
//   fork handlers registered under d. A library's unload, and the exit for
//   every library still loaded, call it with the library's handle.
// - fork() never takes the exit-handler lock. A child is born with it
//   taken, and waits for ever at its exit, when another thread held it at
//   the split.
// - fork() holds the fork-handler lock across the split (from and to
//   where, below) and, holding it, waits for the C library's own locks it
//   takes just before the split: the nss database's (where there is one),
//   the libio list's and malloc's.
// - From 2.36 on, fork() runs the prepare handlers, newest first, with the
//   fork-handler lock free around each call; it holds the lock from the
//   return of the last prepare handler through the split to the first
//   parent or child handler, and again between handlers. From 2.28 to 2.35
//   it holds the lock across every prepare handler, the split and every
//   parent and child handler.
// - From 2.36 on, a fork reads past the end of the list of fork handlers,
//   and aborts, when another thread removes more of them while one prepare
//   handler runs than there are handlers newer than it, plus one.
//
// The locks a thread may wait for while holding another, in order:
//
//   2.36 on:    ForkMutex -> exit-handler lock -> fork-handler lock
//                 (this file's fork handlers; the last step in the drop)
//               exit-handler lock -> fork-handler lock   (__cxa_finalize)
//               exit-handler lock -> malloc   (__cxa_atexit)
//               fork-handler lock -> nss, libio list, malloc   (the split)
//   2.28-2.35:  fork-handler lock -> ForkMutex   (this file's prepare handler)
//               fork-handler lock -> nss, libio list, malloc   (the split)
//               exit-handler lock -> fork-handler lock   (__cxa_finalize)
//               exit-handler lock -> malloc   (__cxa_atexit)
//               nothing held -> exit-handler lock   (the interpreter's hook)
//
// The nss, libio list and malloc locks are held inside the C library only,
// by code that waits for none of the others named here. A holder of a
// ForkMutex outside this file takes none of the C library's locks but
// malloc's (it builds no static on first use, registers no handler, loads
// no library), and on 2.28 to 2.35 nothing here takes the exit-handler
// lock with a ForkMutex held: in neither range does a chain of waits close.
//
// So, on 2.36 and later, the forking thread adds the child's exit entry in
// the prepare handler and drops it again in the parent handler, holding
// every ForkMutex from one to the other. No other fork that runs these
// handlers is between its own prepare and parent handlers meanwhile, so
// none splits the process while this thread holds the exit-handler lock,
// and no fork holds the fork-handler lock for longer than a step between
// two handlers, the split among them. A fork made without fork handlers
// (vfork, posix_spawn, clone) is not kept apart; its child runs exec or
// _exit, which take no such lock. The parent keeps no entry between forks. The C library reuses
// only the free slots at the top of its list; an entry kept above another
// library's, which leaves before the next fork, would leave a hole below
// itself at every fork. Dropped right after the split, the entry gives its
// slot back unless another thread registered a handler in between.
//
// On 2.28 to 2.35 a prepare or parent handler runs with the fork-handler
// lock held, and touching the exit handlers there could close the chain
// above with a dlclose in another thread. There (and on any release before
// 2.36, any other C library) the fork handlers touch no exit handler; the
// interpreter's before-fork hook adds the entry instead, holding no lock
// of this module, and nothing is dropped.
//
// The fork handlers are registered under no library's handle, so no unload
// and no exit removes them while another thread may be running them; the
// module is linked never to be unloaded, so their code, and that of the
// exit entries, stays mapped.

extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso_handle);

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
std::atomic<bool> entries_in_fork_handlers{prepare_handlers_run_unlocked()};
// Whether the fork under way added an entry; with every ForkMutex held.
constinit bool entry_added = false;

// ---- the child's early exit ----
//
// Each fork adds an entry to the C library's list of exit handlers from
// the forking thread, before the fork: the newest entry a child inherits,
// so at the child's exit it runs after every handler the child registered
// and before any the parent did. Its argument is the registering process's
// generation: it leaves early only in a descendant that inherited threads,
// and does nothing in the process that registered it.
//
// A process registers under the token of its generation's parity and drops
// by that token, so a child never drops the entry its parent made for it,
// which is under the other token. (With its own go those it inherited from
// its grandparent, older than its parent's and never reached.)
constinit char tokens[2] = {};
// Set while the calling thread drops entries: __cxa_finalize runs them.
constinit thread_local bool dropping_here = false;

void leave_if_forked(void* registered_in) {
  if (dropping_here) return;
  const auto registrar = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(registered_in));
  if (inherited.load(std::memory_order_relaxed) && generation.load(std::memory_order_relaxed) != registrar)
    leave_exit_early();
}

// Should the list have no room, a child of threads runs the parent's
// handlers as a process without this module would.
void add_exit_entry() {
  const std::uint32_t g = generation.load(std::memory_order_relaxed);
  abi::__cxa_atexit(leave_if_forked, reinterpret_cast<void*>(std::uintptr_t{g}), &tokens[g & 1]);
}

void drop_exit_entries() {
  dropping_here = true;
  abi::__cxa_finalize(&tokens[generation.load(std::memory_order_relaxed) & 1]);
  dropping_here = false;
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
  entry_added = entries_in_fork_handlers.load(std::memory_order_relaxed);
  if (entry_added) add_exit_entry();
}

// The child has its copy of the entry; the parent has no use for it.
void in_parent() {
  if (entry_added) drop_exit_entries();
  ForkMutexList::release_all();
}

// Sets flags and gives back what the forking thread took: nothing here may
// wait for another thread, which the child does not have.
void in_child() {
  generation.fetch_add(1, std::memory_order_relaxed);
  if (threads_started.load(std::memory_order_relaxed)) inherited.store(true, std::memory_order_relaxed);
  ForkMutexList::release_all();
}

[[maybe_unused]] const int fork_handlers = register_fork_handlers(before_fork, in_parent, in_child);

}  // namespace

std::uint32_t fork_generation() { return generation.load(std::memory_order_relaxed); }

void mark_threads_started() {
  if (!threads_started.load(std::memory_order_relaxed)) threads_started.store(true, std::memory_order_relaxed);
}

bool threads_inherited() { return inherited.load(std::memory_order_relaxed); }

void before_interpreter_fork() {
  if (!entries_in_fork_handlers.load(std::memory_order_relaxed)) add_exit_entry();
}

void add_exit_entries_in_fork_handlers(bool yes) { entries_in_fork_handlers.store(yes, std::memory_order_relaxed); }

int register_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  return __register_atfork(prepare, parent, child, nullptr);
}

ForkMutex::ForkMutex() { ForkMutexList::add(this); }

ForkMutex::~ForkMutex() { ForkMutexList::remove(this); }

}  // namespace common
