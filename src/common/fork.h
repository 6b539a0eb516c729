// What a child made by fork() must not inherit from the parent's other
// threads. The child has only the thread that forked: a lock another thread
// held at that instant would stay held in the child for ever, what it
// guards could be half changed, and a claim a thread made (a cell it was
// filling, a hold on an object) would never be given back.
//
// So between the fork and the child's own code this module takes no lock
// another thread may hold: the child's fork handler only sets flags and
// gives back the ForkMutexes the forking thread took itself. What the
// child's exit needs is registered by the forking thread before the fork.
#pragma once
#include <cstdint>
#include <mutex>

namespace common {

// Counts the forks between the first process and this one: 0 in the first,
// one more in each child. A claim stamped with another generation was made
// by a thread of an ancestor and is void here.
std::uint32_t fork_generation();

// Notes that a library of this process has started threads of its own (the
// worker pool's scheduler, a GPU driver). A child forked afterwards has none
// of them, yet the library's state and exit handlers still speak of them.
void mark_threads_started();

// Whether this process was forked after mark_threads_started ran in it or
// in an ancestor: its libraries must not count on their threads.
bool threads_inherited();

// A child forked after threads started leaves early, by every exit(): it
// flushes C stdio and the C++ standard streams and ends the process with
// the status exit() was given. Handlers registered before the fork
// (oneTBB's, the drivers', those of any library loaded by then) never run:
// they would detach or join threads the child does not have, or wait for
// locks one of them held at the fork. Handlers the child registers itself
// run first, as usual.
//
// For that, the forking thread adds an entry to the parent's list of exit
// handlers just before the fork (it does nothing in the parent) and drops
// it again just after, in the parent. Where the C library runs fork
// handlers under its own lock, the fork handlers leave that list alone
// (see fork.cpp): then this, called by the interpreter before each fork it
// makes, adds the entry instead, and nothing is dropped. Elsewhere it does
// nothing.
void before_interpreter_fork();

// For tests: whether the fork handlers add and drop the entry (as they do
// where the C library runs them unlocked) or leave it to
// before_interpreter_fork. Switch only while no fork is under way.
void add_exit_entries_in_fork_handlers(bool yes);

// Registers fork handlers for the life of the process: unlike
// pthread_atfork's, no unload and no exit removes them, which the C library
// may do while another thread runs them. Code that registers them must stay
// loaded; the module is linked so.
int register_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)());

// A process-wide mutex that fork() never leaves held: fork() takes every
// ForkMutex first (waiting for their holders to finish) and releases them
// in the parent and in the child, so a child finds each free and what it
// guards whole.
//
// For objects of static storage (caches, process settings). A holder must
// not wait for the interpreter lock or for anything the forking thread may
// hold; it may take other ForkMutexes.
class ForkMutex {
 public:
  ForkMutex();
  ~ForkMutex();
  ForkMutex(const ForkMutex&) = delete;
  ForkMutex& operator=(const ForkMutex&) = delete;

  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  friend class ForkMutexList;
  std::mutex mutex_;
  // Links of the list of every live ForkMutex.
  ForkMutex* prev_ = nullptr;
  ForkMutex* next_ = nullptr;
};

}  // namespace common
