// A forked child has none of the parent's other threads: it computes on the
// pool whatever the parent's pool was doing at the fork, and finds free the
// locks those threads held.
#include <cxxabi.h>
#include <dlfcn.h>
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

// Every registration on, and drop from, the C library's list of exit
// handlers that this program makes passes here first. While a watch is on,
// each notes whether another thread could take the watch's probe, a
// ForkMutex nobody else locks: it is held only while the calling thread
// holds every ForkMutex.
namespace exit_list_watch {

struct Counts {
  int calls = 0;
  int under_fork_mutexes = 0;
  bool operator==(const Counts&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << c.calls << " calls, " << c.under_fork_mutexes << " holding a ForkMutex";
  }
};

std::atomic<bool> watching{false};
std::atomic<common::ForkMutex*> probe{nullptr};
std::atomic<int> asked{0}, answered{0};
std::atomic<bool> probe_was_free{false};
Counts counts;  // the watching thread's

void note() {
  if (!watching.load()) return;
  const int n = asked.fetch_add(1) + 1;
  while (answered.load() != n) std::this_thread::yield();
  ++counts.calls;
  if (!probe_was_free.load()) ++counts.under_fork_mutexes;
}

// Turned on for its life, by the only thread that then touches the list.
class Watch {
 public:
  Watch() : prober_([this] { answer(); }) {
    probe.store(&probe_);
    watching.store(true);
  }
  ~Watch() {
    watching.store(false);
    stop_.store(true);
    prober_.join();
  }
  Counts take() { return std::exchange(counts, Counts{}); }

 private:
  void answer() {
    while (!stop_.load()) {
      const int n = asked.load();
      if (answered.load() == n) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        continue;
      }
      const bool was_free = probe_.try_lock();
      if (was_free) probe_.unlock();
      probe_was_free.store(was_free);
      answered.store(n);
    }
  }

  common::ForkMutex probe_;
  std::atomic<bool> stop_{false};
  std::thread prober_;
};

}  // namespace exit_list_watch

extern "C" int __cxa_atexit(void (*f)(void*), void* arg, void* dso) {
  exit_list_watch::note();
  using Fn = int (*)(void (*)(void*), void*, void*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__cxa_atexit"));
  return real(f, arg, dso);
}

extern "C" void __cxa_finalize(void* dso) {
  exit_list_watch::note();
  using Fn = void (*)(void*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__cxa_finalize"));
  real(dso);
}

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

// The two ways the child's exit entry is made: by the fork handlers, where
// the C library runs them unlocked, or by the interpreter's before-fork
// hook, where it does not (forced here, whatever this C library does).
class ExitEntries : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { common::add_exit_entries_in_fork_handlers(GetParam()); }
  void TearDown() override { common::add_exit_entries_in_fork_handlers(true); }

  // A fork as the interpreter makes it.
  pid_t interpreter_fork() const {
    common::before_interpreter_fork();
    return fork();
  }
};

INSTANTIATE_TEST_SUITE_P(, ExitEntries, ::testing::Bool(), [](const auto& info) {
  return info.param ? "InForkHandlers" : "BeforeInterpreterForks";
});

// Each generation's exit runs its own handlers, newest first, and none of
// those its ancestors registered before forking it, however many children
// they forked before.
TEST_P(ExitEntries, EachGenerationRunsOnlyItsOwnExitHandlers) {
  par::for_each_band(N, 64, [](std::size_t, std::size_t) {});  // threads started
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  notes_fd = out[1];
  static char token;
  auto note = [](const char* text) { abi::__cxa_atexit(write_note, const_cast<char*>(text), &token); };
  note("parent;");
  const pid_t first = interpreter_fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    note("first child;");
    std::exit(4);
  }
  EXPECT_EQ(wait_for_child(first), 4 << 8);
  note("parent after its first child;");
  const pid_t second = interpreter_fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    alarm(60);
    note("second child;");
    const pid_t grandchild = interpreter_fork();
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
  EXPECT_EQ(got, "first child;grandchild;grandchild left;second child;parent after its first child;parent;");
}

// A fork whose handlers run under the C library's fork-handler lock must
// not wait for one of the module's locks held by a thread that waits for
// the exit-handler lock, which a library being unloaded holds while it
// waits for the fork-handler lock. So where the entry is made before the
// interpreter's forks, no call on the exit-handler list is made holding a
// ForkMutex, and the fork handlers make none; where the fork handlers make
// it, each fork adds and drops its entry holding every ForkMutex, which
// also shows the watch sees a held one.
TEST_P(ExitEntries, CallsOnTheExitHandlerListHoldAForkMutexOnlyInUnlockedForkHandlers) {
  par::for_each_band(N, 64, [](std::size_t, std::size_t) {});  // threads started
  constexpr int FORKS = 3;
  exit_list_watch::Watch watch;
  for (int i = 0; i < FORKS; ++i) {
    const pid_t pid = interpreter_fork();
    if (pid == 0) _exit(0);
    ASSERT_GE(pid, 0);
    ASSERT_EQ(wait_for_child(pid), 0);
  }
  const exit_list_watch::Counts in_handlers{2 * FORKS, 2 * FORKS}, before_forks{FORKS, 0};
  EXPECT_EQ(watch.take(), GetParam() ? in_handlers : before_forks);
}

// Each fork adds an entry to the parent's list of exit handlers and drops
// it again: over any number of forks, from one thread or from several at
// once, and with a library loaded before each fork and unloaded after it
// (its static's entry registered and dropped around the fork's), the
// parent's heap stays flat.
TEST(ParallelFork, ForksLeaveTheParentsHeapFlat) {
  par::for_each_band(N, 64, [](std::size_t, std::size_t) {});  // threads started
  constexpr int FORKS = 20000;
  auto fork_some = [](int count, bool around_a_plugin = false) {
    static char plugin;
    for (int i = 0; i < count; ++i) {
      if (around_a_plugin) abi::__cxa_atexit([](void*) {}, nullptr, &plugin);
      const pid_t pid = fork();
      if (pid == 0) _exit(0);
      ASSERT_GE(pid, 0);
      ASSERT_EQ(wait_for_child(pid), 0);
      if (around_a_plugin) abi::__cxa_finalize(&plugin);
    }
  };
  fork_some(100);
  fork_some(100, true);
  const std::size_t before = mallinfo2().uordblks;
  fork_some(FORKS / 4);
  fork_some(FORKS / 4, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { fork_some(FORKS / 8); });
  for (auto& t : threads) t.join();
  const std::size_t after = mallinfo2().uordblks;
  // An entry kept per fork would take 32 bytes and more.
  EXPECT_LT(after, before + FORKS * 32 / 16) << before << " -> " << after;
}

// Several threads fork at once, each child leaving by exit() through its
// early exit, while the exit-handler list is long (as it is once a GPU
// driver is loaded): what the forking threads do on that list around their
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
