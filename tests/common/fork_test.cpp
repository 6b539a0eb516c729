// A forked child has none of the parent's other threads: it computes on the
// pool whatever the parent's pool was doing at the fork, and finds free the
// locks those threads held.
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/fork.h"
#include "common/parallel.h"

namespace {

namespace par = common::parallel;

constexpr std::size_t N = 1 << 16;
constexpr std::uint64_t EXPECTED = 3 * (std::uint64_t{N} * (N - 1) / 2);  // sum of 3i over [0, N)

// Sum of 3i over [0, N), every value written by its band.
std::uint64_t banded_sum() {
  std::vector<std::uint64_t> v(N);
  par::for_each_band(N, 64, [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a; i < b; ++i) v[i] = 3 * i;
  });
  std::uint64_t s = 0;
  for (auto x : v) s += x;
  return s;
}

// The same sum folded per worker.
std::uint64_t per_worker_sum() {
  std::vector<std::uint64_t> parts(par::worker_count());
  bool in_range = true;
  par::for_each_band_per_worker(N, 64, [&](std::size_t w, std::size_t a, std::size_t b) {
    if (w >= parts.size()) {
      in_range = false;
      return;
    }
    for (std::size_t i = a; i < b; ++i) parts[w] += 3 * i;
  });
  std::uint64_t s = 0;
  for (auto x : parts) s += x;
  return in_range ? s : 0;
}

// The child's own thread does what the pool would: rows in order, and the
// tasks a codec would hand the pool are refused, to be done by the caller.
bool child_computes() {
  std::uint64_t a = 0, b = 0;
  par::join([&] { a = banded_sum(); }, [&] { b = per_worker_sum(); });
  std::uint64_t ordered = 0;
  std::size_t next = 0;
  par::for_each_in_order(
      N, 8, [](std::size_t) {}, [&](std::size_t i) { ordered += next++ == i ? 3 * i : 0; });
  par::Background tasks;
  bool ran = false;
  const bool started = tasks.start([&] { ran = true; });
  return a == EXPECTED && b == EXPECTED && banded_sum() == EXPECTED && ordered == EXPECTED && !started &&
         !ran;
}

// The exit status of a child, or -1 once it has outlived `bound` (then it
// is killed): a child stuck inside fork() never ran a line of its own.
int wait_for_child(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  auto nap = std::chrono::microseconds(20);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::microseconds(2000));
  }
  return status;
}

// Forks `count` children while `busy` runs on another thread; each child
// must return 0 from `child` within 30 s.
template <class Busy, class Child>
void fork_while(Busy busy_round, Child child, int count) {
  std::atomic<bool> stop{false};
  std::atomic<unsigned> rounds{0};
  std::thread busy([&] {
    while (!stop.load()) {
      busy_round();
      ++rounds;
    }
  });
  while (rounds.load() < 1) std::this_thread::yield();
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);
      _exit(child());
    }
    const int status = wait_for_child(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i << " status " << status;
    if (status == -1) break;  // the next ones would hang as long
  }
  stop = true;
  busy.join();
}

int notes_fd = -1;
void write_note(void* text) {
  (void)!write(notes_fd, text, std::strlen(static_cast<const char*>(text)));
}

TEST(ParallelFork, ChildForkedWhileThePoolIsBusyComputes) {
  std::atomic<bool> parent_ok{true};
  fork_while(
      [&] {
        if (banded_sum() != EXPECTED || per_worker_sum() != EXPECTED) parent_ok = false;
      },
      [] { return child_computes() ? 0 : 1; }, 10);
  // The parent's own pool is untouched by its children.
  EXPECT_TRUE(parent_ok.load());
  EXPECT_EQ(banded_sum(), EXPECTED);
}

// A child leaving through exit() ends with the status it asked for. The
// scheduler's own exit handler would tear down the forking thread's part in
// it and wait for the scheduler's locks, which the busy thread's many small
// loops keep taking; one held at the fork is never given back in the child.
TEST(ParallelFork, ChildLeavingByExitSkipsTheSchedulersExitHandler) {
  par::for_each_band(N, 64, [](std::size_t, std::size_t) {});  // this thread is the scheduler's too
  fork_while(
      [] {
        for (int i = 0; i < 64; ++i) par::for_each_band(4096, 64, [](std::size_t, std::size_t) {});
      },
      [] {
        std::exit(0);
        return 1;
      },
      300);
}

// A child that leaves early loses no more than the handlers it inherited:
// its own handlers run first, and what C stdio and the C++ standard streams
// (here unsynchronised, with a buffer of their own) hold reaches the file.
TEST(ParallelFork, AChildLeavingEarlyFlushesItsStreamsAndRunsItsOwnHandlers) {
  par::for_each_band(N, 64, [](std::size_t, std::size_t) {});  // threads started
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::fflush(nullptr);  // what this process wrote is not the child's
  std::cout.flush();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::atexit([] { std::fputs("own handler;", stdout); });
    std::ios::sync_with_stdio(false);
    std::cout << "c++ stream;";
    std::printf("c stdio;");
    std::exit(3);
  }
  close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  // The C++ stream is flushed before C stdio; the handler wrote to stdio.
  EXPECT_EQ(got, "c++ stream;c stdio;own handler;");
}

// The C library's list of exit handlers has a lock, which a thread takes
// to register a handler and to run a batch of them (building a static with
// a destructor, loading or unloading a library). A child forked while
// another thread holds it gets out of fork() all the same.
TEST(ParallelFork, ChildGetsOutOfForkWhileAnotherThreadUsesTheExitHandlerList) {
  par::for_each_band(N, 64, [](std::size_t, std::size_t) {});  // threads started
  static char token;
  fork_while(
      [] {
        for (int i = 0; i < 100; ++i) {
          abi::__cxa_atexit([](void*) {}, nullptr, &token);
          abi::__cxa_finalize(&token);
        }
      },
      [] { return 0; }, 40);
}

// Each generation's exit runs its own handlers, newest first, and none of
// those its ancestors registered before forking it, however many children
// they forked before.
TEST(ParallelFork, EachGenerationRunsOnlyItsOwnExitHandlers) {
  par::for_each_band(N, 64, [](std::size_t, std::size_t) {});  // threads started
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  notes_fd = out[1];
  static char token;
  auto note = [](const char* text) { abi::__cxa_atexit(write_note, const_cast<char*>(text), &token); };
  note("parent;");
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    note("first child;");
    std::exit(4);
  }
  EXPECT_EQ(wait_for_child(first), 4 << 8);
  const pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    alarm(60);
    note("second child;");
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      note("grandchild;");
      std::exit(5);
    }
    note(wait_for_child(grandchild) == 5 << 8 ? "grandchild left;" : "grandchild failed;");
    std::exit(3);
  }
  EXPECT_EQ(wait_for_child(second, std::chrono::seconds(60)), 3 << 8);
  abi::__cxa_finalize(&token);  // the parent's own, still there
  close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  EXPECT_EQ(got, "first child;grandchild;grandchild left;second child;parent;");
}

// Each fork adds an entry to the parent's list of exit handlers and drops
// the one of the fork before: over any number of forks, from one thread or
// from several at once, the parent's heap stays flat.
TEST(ParallelFork, ForksLeaveTheParentsHeapFlat) {
  par::for_each_band(N, 64, [](std::size_t, std::size_t) {});  // threads started
  constexpr int FORKS = 20000;
  auto fork_some = [](int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) _exit(0);
      ASSERT_GE(pid, 0);
      ASSERT_EQ(wait_for_child(pid), 0);
    }
  };
  fork_some(100);
  const std::size_t before = mallinfo2().uordblks;
  fork_some(FORKS / 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { fork_some(FORKS / 8); });
  for (auto& t : threads) t.join();
  const std::size_t after = mallinfo2().uordblks;
  // An entry kept per fork would take 32 bytes and more.
  EXPECT_LT(after, before + FORKS * 32 / 16) << before << " -> " << after;
}

// Several threads fork at once, each child leaving by exit() through its
// early exit, while the exit-handler list is long (as it is once a GPU
// driver is loaded): what the forking threads do on that list before their
// forks never overlaps another thread's fork, so no child is born with the
// list's lock taken.
TEST(ParallelFork, ThreadsForkingAtOnceNeverLeaveAChildTheExitLock) {
  par::for_each_band(N, 64, [](std::size_t, std::size_t) {});  // threads started
  static char token;
  for (int i = 0; i < 2000; ++i) abi::__cxa_atexit([](void*) {}, nullptr, &token);
  constexpr int THREADS = 4, EACH = 1500;
  std::atomic<int> hung{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < EACH; ++i) {
        const pid_t pid = fork();
        if (pid == 0) std::exit(0);
        if (pid < 0) {
          ++failed;
          return;
        }
        const int status = wait_for_child(pid, std::chrono::seconds(10));
        if (status == -1)
          ++hung;
        else if (status != 0)
          ++failed;
      }
    });
  for (auto& t : threads) t.join();
  abi::__cxa_finalize(&token);
  EXPECT_EQ(hung.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

// Two mutexes the busy thread nests in the order opposite to the one they
// were made in; each child finds both free and the pair's edits whole.
TEST(ForkMutex, ChildFindsThemFreeAndWhole) {
  common::ForkMutex second;
  common::ForkMutex first;
  std::uint64_t a = 0, b = 0;  // equal whenever nobody holds the locks
  const std::uint32_t generation = common::fork_generation();
  fork_while(
      [&] {
        std::lock_guard outer(first);
        ++a;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard inner(second);
        ++b;
      },
      [&] {
        if (!first.try_lock() || !second.try_lock()) return 1;
        if (a != b) return 2;
        return common::fork_generation() == generation + 1 ? 0 : 3;
      },
      20);
  EXPECT_EQ(common::fork_generation(), generation);
}

}  // namespace
