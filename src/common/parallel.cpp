#include "common/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "common/fork.h"
#include "common/lazy.h"

namespace common::parallel {

namespace {
std::size_t affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return 1;
}

// Set from the host's exit on.
std::atomic<bool> exiting{false};

// Every piece of work runs in this arena, built on first use and never
// terminated: while it lives it holds the scheduler, so no exit handler
// shuts the scheduler down. Shutting down detaches the worker threads, and
// in a forked child those are handles of the parent's threads, whose stacks
// the child may already have unmapped. It is published without a guard: a
// child forked while another thread makes it must not wait for that thread.
// A losing candidate was never initialised, so dropping it costs nothing.
constinit Lazy<tbb::task_arena> the_arena;

tbb::task_arena& arena() {
  // Marked before the arena is built, for the same reason.
  mark_threads_started();
  return the_arena.get([] { return std::make_unique<tbb::task_arena>(static_cast<int>(worker_count())); });
}

// One worker, or none usable: the bands run on the caller. A child forked
// after the pool or another library's threads started has none of the
// pool's threads, and its copy of the scheduler's state may have been
// caught mid-change by them (an arena slot taken, a lock held): nothing in
// the child may touch that scheduler. A child of a process that started
// none starts a pool of its own.
bool serial() {
  return worker_count() == 1 || threads_inherited() || exiting.load(std::memory_order_relaxed);
}
}  // namespace

bool pool_usable() {
  if (threads_inherited() || exiting.load(std::memory_order_relaxed)) return false;
  mark_threads_started();
  return true;
}

void serial_from_now_on() { exiting.store(true, std::memory_order_relaxed); }

std::size_t worker_count() {
  // Counted on first use without a guard: a forked child asks this, and
  // racing first callers all store the same count.
  static constinit std::atomic<std::size_t> n{0};
  std::size_t c = n.load(std::memory_order_relaxed);
  if (c == 0) {
    c = affinity_count();
    n.store(c, std::memory_order_relaxed);
  }
  return c;
}

void for_each_band(std::size_t count, std::size_t min_band,
                   const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  min_band = std::max<std::size_t>(min_band, 1);
  if (count <= min_band || serial()) {
    body(0, count);
    return;
  }
  arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, min_band),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

void for_each_band_per_worker(
    std::size_t count, std::size_t min_band,
    const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  min_band = std::max<std::size_t>(min_band, 1);
  if (count <= min_band || serial()) {
    body(0, 0, count);
    return;
  }
  arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, min_band),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        // Slots of the arena are numbered below its concurrency.
                        const int slot = tbb::this_task_arena::current_thread_index();
                        const std::size_t w = slot < 0 ? 0 : static_cast<std::size_t>(slot);
                        body(std::min(w, worker_count() - 1), r.begin(), r.end());
                      });
  });
}

void join(const std::function<void()>& a, const std::function<void()>& b) {
  if (serial()) {
    a();
    b();
    return;
  }
  arena().execute([&] { tbb::parallel_invoke(a, b); });
}

void for_each_in_order(std::size_t count, std::size_t in_flight,
                       const std::function<void(std::size_t)>& work,
                       const std::function<void(std::size_t)>& emit) {
  if (in_flight <= 1 || count <= 1 || serial()) {
    for (std::size_t i = 0; i < count; ++i) {
      work(i);
      emit(i);
    }
    return;
  }
  std::size_t next = 0;
  arena().execute([&] {
    tbb::parallel_pipeline(
        in_flight,
        tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                            [&](tbb::flow_control& fc) -> std::size_t {
                                              if (next == count) fc.stop();
                                              return next++;
                                            }) &
            tbb::make_filter<std::size_t, std::size_t>(tbb::filter_mode::parallel,
                                                       [&](std::size_t i) {
                                                         work(i);
                                                         return i;
                                                       }) &
            tbb::make_filter<std::size_t, void>(tbb::filter_mode::serial_in_order, emit));
  });
}

struct Background::Group {
  tbb::task_group tasks;
};

Background::Background() = default;

Background::~Background() { wait(); }

bool Background::start(std::function<void()> task) {
  if (serial()) return false;
  if (!group_) group_ = std::make_unique<Group>();
  arena().execute([&] { group_->tasks.run(std::move(task)); });
  return true;
}

void Background::wait() noexcept {
  if (group_) arena().execute([&] { group_->tasks.wait(); });
}

}  // namespace common::parallel
