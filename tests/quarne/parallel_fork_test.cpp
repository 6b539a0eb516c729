// The worker pool in a forked child: the child has none of the pool's
// threads, yet computes whatever the parent's pool was doing at the fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "quarne/parallel.h"

namespace {

namespace par = quarne::parallel;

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

bool child_computes() {
  std::uint64_t a = 0, b = 0;
  par::join([&] { a = banded_sum(); }, [&] { b = per_worker_sum(); });
  return a == EXPECTED && b == EXPECTED && banded_sum() == EXPECTED;
}

TEST(ParallelFork, ChildForkedWhileThePoolIsBusyComputes) {
  std::atomic<bool> stop{false};
  std::atomic<unsigned> rounds{0};
  std::atomic<bool> parent_ok{true};
  std::thread busy([&] {
    while (!stop.load()) {
      if (banded_sum() != EXPECTED || per_worker_sum() != EXPECTED) parent_ok = false;
      ++rounds;
    }
  });
  while (rounds.load() < 2) std::this_thread::yield();
  for (int i = 0; i < 10; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);  // a hang ends the child with SIGALRM
      _exit(child_computes() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i << " status " << status;
  }
  stop = true;
  busy.join();
  // The parent's own pool is untouched by its children.
  EXPECT_TRUE(parent_ok.load());
  EXPECT_EQ(banded_sum(), EXPECTED);
}

}  // namespace
