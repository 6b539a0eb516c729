// The device's door on the fake layer: a submission goes in only once the
// work before it has finished; a caller finding work in flight waits for
// it, for as long as that work's wait (its own chain's) or what is left of
// its call's wait (others') allows, and is turned away from work whose
// wait ran out without waiting in the driver.
#include <gtest/gtest.h>

#include <thread>

#include "gpu_fake_layer.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/exit_gate.h"
#include "quarne/compute/pool_gpu/throughput.h"

namespace quarne::compute::pool_gpu {
namespace {

using namespace testing;

constexpr std::uint64_t LIMIT_NS = 30'000'000'000;
const std::string BUSY(GPU_BUSY_WITH_EXPIRED_WORK);

Result<void> submit_one(FakeGpu& gpu, WhenBusy when_busy = WhenBusy::Decline,
                        SubmissionChain* chain = nullptr) {
  return gpu.inner.submit("GPU test submission", gpu.device->create_command_encoder("x"),
                          {when_busy, chain});
}

std::string error_of(const Result<void>& r) { return r ? std::string("<ok>") : r.error().message; }

// Work submitted by another thread that never finishes; that thread's wait
// is not waited for here, only the time its wait is given.
void others_work_that_never_ends(FakeGpu& gpu) {
  gpu.device->outcome = MapOutcome::Never;
  std::thread([&] { ASSERT_TRUE(submit_one(gpu)); }).join();
}

TEST(GpuDoor, ASubmissionWaitsForTheWorkBeforeIt) {
  FakeGpu gpu;
  const std::uint64_t start = gpu.clock.now;
  ASSERT_TRUE(submit_one(gpu));
  EXPECT_EQ(gpu.clock.now, start) << "an idle device takes work at once";
  gpu.device->busy_polls = 40;
  ASSERT_TRUE(submit_one(gpu));
  EXPECT_EQ(gpu.device->submits, 2);
  // Polled until the first finished: 32 short steps, then 1 ms ones.
  EXPECT_EQ(gpu.device->polls, 41);
  EXPECT_EQ(gpu.clock.now - start, 32 * 50'000u + 8 * 1'000'000u);
  EXPECT_FALSE(gpu.inner.busy_with_expired_work());
  EXPECT_EQ(gpu.inner.failure_detail(), std::nullopt);
}

TEST(GpuDoor, OwnWorkOutlastingItsWaitExpiresAtTheDoor) {
  FakeGpu gpu;
  SubmissionChain chain;
  {
    const GpuCall call;
    gpu.device->outcome = MapOutcome::Never;
    ASSERT_TRUE(submit_one(gpu, WhenBusy::Decline, &chain));
    const std::uint64_t expired = gpu_waits_expired_on_this_thread();
    const std::uint64_t refused = gpu_door_refusals_on_this_thread();
    std::uint64_t start = gpu.clock.now;
    EXPECT_EQ(error_of(submit_one(gpu, WhenBusy::Decline, &chain)),
              "GPU test submission timed out after 30s: device did not complete the submission");
    EXPECT_EQ(gpu.clock.now - start, LIMIT_NS);
    EXPECT_EQ(gpu_waits_expired_on_this_thread(), expired + 1);
    EXPECT_EQ(call.waited_ns(), 0u) << "a wait for its own work is its own";
    EXPECT_EQ(gpu.device->submits, 1);
    EXPECT_FALSE(gpu.device->destroyed) << "a slow device is not a lost one";

    // From then on nothing queues behind that work: a caller with a host
    // road is turned away at once, one without waits for its own limit.
    start = gpu.clock.now;
    EXPECT_TRUE(gpu.inner.busy_with_expired_work());
    EXPECT_EQ(error_of(submit_one(gpu)), BUSY);
    EXPECT_EQ(gpu.clock.now, start);
    EXPECT_EQ(error_of(submit_one(gpu, WhenBusy::Wait)),
              BUSY + " (GPU test submission waited 30s)");
    EXPECT_EQ(gpu.clock.now - start, LIMIT_NS);
    EXPECT_EQ(gpu_door_refusals_on_this_thread(), refused + 2);
    EXPECT_EQ(gpu_waits_expired_on_this_thread(), expired + 1);
    EXPECT_EQ(call.waited_ns(), LIMIT_NS);
    EXPECT_EQ(gpu.device->submits, 1);
  }

  // Once that work has ended, the device takes work again (from a call
  // whose wait is not spent).
  gpu.device->outcome = MapOutcome::Complete;
  EXPECT_FALSE(gpu.inner.busy_with_expired_work());
  ASSERT_TRUE(submit_one(gpu, WhenBusy::Decline, &chain));
  EXPECT_EQ(gpu.device->submits, 2);
  EXPECT_FALSE(gpu.device->destroyed);
}

TEST(GpuDoor, WorkOfAnotherChainIsOthersWorkOnAnyThread) {
  // The thread that submitted the work in flight comes back with another
  // caller's submission (as a batch after an executor's flight): it waits
  // as for anyone's work, is turned away when that work's wait runs out,
  // and that is no wait of its own running out.
  FakeGpu gpu;
  SubmissionChain executor;
  gpu.device->outcome = MapOutcome::Never;
  ASSERT_TRUE(submit_one(gpu, WhenBusy::Decline, &executor));
  gpu.clock.now += 10'000'000'000;
  const std::uint64_t expired = gpu_waits_expired_on_this_thread();
  const std::uint64_t start = gpu.clock.now;
  const GpuCall batch;
  EXPECT_EQ(error_of(submit_one(gpu)), BUSY);
  EXPECT_EQ(gpu.clock.now - start, 20'000'000'000u) << "until the flight's wait ran out";
  EXPECT_EQ(gpu_waits_expired_on_this_thread(), expired);
  EXPECT_EQ(batch.waited_ns(), 20'000'000'000u);
  EXPECT_EQ(gpu.device->submits, 1);
  EXPECT_EQ(gpu.inner.failure_detail(), std::nullopt);
}

TEST(GpuDoor, ACallWaitsForOthersWorkOneLimitInAllButNotForItsOwn) {
  // A call's submissions in turn, each finding the device running either
  // its own submission before (it arrived while that still ran) or another
  // caller's work that got on in between. Its wait for others is counted
  // over the call, its own work's time is not; once the wait is spent the
  // next submission finding others' work is turned away, and the refusal
  // gives the call's whole wait.
  struct Work {
    bool own;
    std::uint64_t runs_ns;  // 0: the device is idle
  };
  struct Case {
    WhenBusy when_busy;
    std::vector<Work> found;  // by each submission, in turn
    std::size_t got_on;       // submissions that got on before one was turned away
    std::uint64_t waited_ns;  // the call's wait for others, in all
    std::uint64_t took_ns;    // from the call's first door to its end
  };
  constexpr std::uint64_t S = 1'000'000'000;
  const std::string REFUSED = std::string(GPU_BUSY_WITH_OTHERS_WORK) +
                              " (GPU test submission waited 30s)";
  const Case cases[] = {
      {WhenBusy::Decline, {{false, 20 * S}, {false, 20 * S}}, 1, 30 * S, 30 * S},
      {WhenBusy::Wait, {{false, 20 * S}, {false, 20 * S}}, 1, 30 * S, 30 * S},
      {WhenBusy::Decline,
       {{false, 12 * S}, {true, 25 * S}, {false, 12 * S}, {false, 12 * S}},
       3, 30 * S, 55 * S},
      // Its own work outlasts the limit in all, and it never waits long for
      // others: every submission gets on.
      {WhenBusy::Decline,
       {{false, 0}, {true, 25 * S}, {true, 25 * S}, {false, 20 * S}, {true, 25 * S}},
       5, 20 * S, 95 * S},
  };
  for (const Case& c : cases) {
    FakeGpu gpu;
    const GpuCall call;
    std::uint64_t busy_until = 0;
    gpu.device->busy_while = [&] { return gpu.clock.now < busy_until; };
    const std::uint64_t start = gpu.clock.now;
    std::size_t got_on = 0;
    Result<void> r;
    for (const Work& w : c.found) {
      if (!w.own) {
        // The call's submission before has finished, and another caller's
        // work got on.
        gpu.device->poll();
        if (w.runs_ns != 0) std::thread([&] { ASSERT_TRUE(submit_one(gpu)); }).join();
      }
      busy_until = gpu.clock.now + w.runs_ns;
      r = submit_one(gpu, c.when_busy);
      if (!r) break;
      ++got_on;
    }
    // Polls end a wait up to a step (1 ms) after the work it waits for.
    const std::uint64_t steps = 1'000'000 * c.found.size();
    EXPECT_EQ(got_on, c.got_on);
    EXPECT_EQ(error_of(r), got_on == c.found.size() ? "<ok>" : REFUSED);
    EXPECT_GE(call.waited_ns(), c.waited_ns);
    EXPECT_LE(call.waited_ns(), c.waited_ns + steps);
    EXPECT_GE(gpu.clock.now - start, c.took_ns);
    EXPECT_LE(gpu.clock.now - start, c.took_ns + steps);
    EXPECT_EQ(gpu.inner.failure_detail(), std::nullopt);
  }
}

TEST(GpuDoor, CallsInsideACallShareItsOneWait) {
  // A call made inside another (a batch reading a second image that is
  // computed first, a host answer of an executor's call) waits for others
  // only what is left of the outermost call's wait; once that is spent,
  // nothing of the call passes the door, not even onto an idle device, and
  // each refusal gives the outermost call's whole wait. A call made after
  // it has a wait of its own.
  constexpr std::uint64_t S = 1'000'000'000;
  const std::string REFUSED = std::string(GPU_BUSY_WITH_OTHERS_WORK) +
                              " (GPU test submission waited 30s)";
  FakeGpu gpu;
  std::uint64_t busy_until = 0;
  gpu.device->busy_while = [&] { return gpu.clock.now < busy_until; };
  // Another caller's work that runs `ns` from now.
  const auto others_work = [&](std::uint64_t ns) {
    gpu.device->poll();
    std::thread([&] { ASSERT_TRUE(submit_one(gpu)); }).join();
    busy_until = gpu.clock.now + ns;
  };
  const std::uint64_t start = gpu.clock.now;
  {
    const GpuCall outer;
    EXPECT_EQ(outer.wait_left_ns(), LIMIT_NS);
    {
      const GpuCall operand;
      others_work(20 * S);
      ASSERT_TRUE(submit_one(gpu));
      EXPECT_GE(operand.waited_ns(), 20 * S);
    }
    EXPECT_GE(outer.waited_ns(), 20 * S) << "the inner call's wait is the outer's";
    EXPECT_LE(outer.wait_left_ns(), 10 * S);
    {
      const GpuCall batch;
      others_work(20 * S);
      EXPECT_EQ(error_of(submit_one(gpu)), REFUSED);
    }
    EXPECT_EQ(outer.waited_ns(), LIMIT_NS);
    EXPECT_EQ(outer.wait_left_ns(), 0u);
    EXPECT_LE(gpu.clock.now - start, LIMIT_NS + 2'000'000);
    // The device is idle again; the rest of the call still leaves it alone.
    busy_until = 0;
    gpu.device->poll();
    const int submits = gpu.device->submits;
    const std::uint64_t refused = gpu_door_refusals_on_this_thread();
    const std::uint64_t now = gpu.clock.now;
    EXPECT_TRUE(GpuCall::leaves_device());
    for (const WhenBusy when_busy : {WhenBusy::Decline, WhenBusy::Wait}) {
      const GpuCall later;
      EXPECT_EQ(error_of(submit_one(gpu, when_busy)), REFUSED);
    }
    EXPECT_EQ(gpu.clock.now, now);
    EXPECT_EQ(gpu.device->submits, submits);
    EXPECT_EQ(gpu_door_refusals_on_this_thread(), refused + 2);
    // While others' work whose wait ran out is on the device, the refusal
    // says so.
    gpu.device->busy_while = nullptr;
    others_work_that_never_ends(gpu);
    gpu.clock.now += LIMIT_NS;
    EXPECT_EQ(error_of(submit_one(gpu, WhenBusy::Wait)), BUSY + " (GPU test submission waited 30s)");
    EXPECT_EQ(gpu.clock.now, now + LIMIT_NS);
  }
  EXPECT_FALSE(GpuCall::leaves_device()) << "no call under way";
  const GpuCall next;
  EXPECT_FALSE(GpuCall::leaves_device());
  EXPECT_EQ(next.waited_ns(), 0u);
  EXPECT_EQ(gpu.inner.call_refusal("GPU test submission"), std::nullopt);
}

TEST(GpuDoor, ACallAnsweringOnTheHostPassesNothing) {
  // Inside the scope nothing the call submits reaches the device, and the
  // reason is the scope's; outside it the call goes on as before.
  FakeGpu gpu;
  const GpuCall call;
  ASSERT_TRUE(submit_one(gpu));
  const int submits = gpu.device->submits;
  {
    const GpuCall::OnHost host("declined for a test");
    EXPECT_TRUE(GpuCall::leaves_device());
    const GpuCall inner;
    EXPECT_EQ(inner.on_host(), "declined for a test");
    for (const WhenBusy when_busy : {WhenBusy::Decline, WhenBusy::Wait})
      EXPECT_EQ(error_of(submit_one(gpu, when_busy)), "declined for a test");
    {
      const GpuCall::OnHost again("a host answer inside it");
      EXPECT_EQ(error_of(submit_one(gpu)), "a host answer inside it");
    }
    EXPECT_EQ(error_of(submit_one(gpu)), "declined for a test");
  }
  EXPECT_EQ(gpu.device->submits, submits);
  EXPECT_FALSE(GpuCall::leaves_device());
  EXPECT_EQ(call.on_host(), std::nullopt);
  ASSERT_TRUE(submit_one(gpu));
  EXPECT_EQ(call.waited_ns(), 0u);
}

TEST(GpuDoor, AnotherThreadsWorkIsWaitedForUntilItsWaitRunsOut) {
  // The waiter leaves when the work it waits for outlasts the wait its
  // owner was given: with a host road at once, without one after its own
  // limit; neither counts as a wait of its own running out.
  for (const WhenBusy when_busy : {WhenBusy::Decline, WhenBusy::Wait}) {
    FakeGpu gpu;
    const std::uint64_t arrival = gpu.clock.now;
    others_work_that_never_ends(gpu);
    gpu.clock.now += 10'000'000'000;  // the work has 20 s of its wait left
    const std::uint64_t expired = gpu_waits_expired_on_this_thread();
    const auto r = submit_one(gpu, when_busy);
    if (when_busy == WhenBusy::Decline) {
      EXPECT_EQ(error_of(r), BUSY);
      EXPECT_EQ(gpu.clock.now - arrival, LIMIT_NS);
    } else {
      EXPECT_EQ(error_of(r), BUSY + " (GPU test submission waited 30s)");
      EXPECT_EQ(gpu.clock.now - arrival, LIMIT_NS + 10'000'000'000);
    }
    EXPECT_EQ(gpu_waits_expired_on_this_thread(), expired);
    EXPECT_EQ(gpu.device->submits, 1);
  }
  // Work of another thread that ends in time lets the waiter in.
  FakeGpu gpu;
  std::thread([&] { ASSERT_TRUE(submit_one(gpu)); }).join();
  gpu.device->busy_polls = 3;
  ASSERT_TRUE(submit_one(gpu));
  EXPECT_EQ(gpu.device->submits, 2);
}

TEST(GpuDoor, AWaitThatRunsOutBeforeOthersWorkDoesSaysSo) {
  // Others' work given the full 30 s; the waiter's own wait is shorter (its
  // call waited for others before, or a shorter limit set since): it leaves
  // when its call's wait ends, and the refusal says the device was held by
  // others' work, not that a wait ran out, and how long the call waited.
  struct Case {
    WhenBusy when_busy;
    std::uint64_t waited_before_ns;  // the call's wait for others before this door
    double limit_s;                  // the limit when the caller comes
    std::uint64_t at_door_ns;        // then how long it waits at the door
    std::string message;
  };
  const std::string OTHERS(GPU_BUSY_WITH_OTHERS_WORK);
  const Case cases[] = {
      {WhenBusy::Decline, 0, 2.0, 2'000'000'000, OTHERS + " (GPU test submission waited 2s)"},
      {WhenBusy::Wait, 0, 2.5, 2'500'000'000, OTHERS + " (GPU test submission waited 2.5s)"},
      {WhenBusy::Wait, 29'000'000'000, 30.0, 1'000'000'000,
       OTHERS + " (GPU test submission waited 30s)"},
      {WhenBusy::Decline, 12'345'000'000, 30.0, 17'655'000'000,
       OTHERS + " (GPU test submission waited 30s)"},
  };
  for (const Case& c : cases) {
    FakeGpu gpu;
    GpuCall call;
    call.add_wait(c.waited_before_ns);
    const std::uint64_t start = gpu.clock.now;
    others_work_that_never_ends(gpu);
    set_gpu_wait_limit_seconds(c.limit_s);
    const auto r = submit_one(gpu, c.when_busy);
    set_gpu_wait_limit_seconds(30.0);
    EXPECT_EQ(error_of(r), c.message);
    EXPECT_EQ(gpu.clock.now - start, c.at_door_ns);
    EXPECT_EQ(call.waited_ns(), c.waited_before_ns + c.at_door_ns);
    EXPECT_FALSE(gpu.inner.busy_with_expired_work());
    EXPECT_EQ(gpu.device->submits, 1);
  }
}

TEST(GpuDoor, TheBusyCheckNeverWaits) {
  FakeGpu gpu;
  EXPECT_FALSE(gpu.inner.busy_with_expired_work());
  EXPECT_EQ(gpu.device->polls, 0) << "an idle device is not polled to tell";
  others_work_that_never_ends(gpu);
  // Work in flight whose wait has not run out is not the busy state, and
  // the device is not polled for it.
  EXPECT_FALSE(gpu.inner.busy_with_expired_work());
  EXPECT_EQ(gpu.device->polls, 0);
  gpu.clock.now += LIMIT_NS;
  const std::uint64_t now = gpu.clock.now;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(gpu.inner.busy_with_expired_work());
    EXPECT_EQ(gpu.device->polls, i) << "one poll a question";
  }
  EXPECT_EQ(gpu.clock.now, now);
  // A forked child touches nothing of its parent's device.
  gpu.device->foreign = true;
  EXPECT_FALSE(gpu.inner.busy_with_expired_work());
  EXPECT_EQ(gpu.device->polls, 3);
  gpu.device->foreign = false;
  // A device that failed meanwhile is not busy: its failure decides.
  gpu.inner.mark_failed("lost");
  EXPECT_FALSE(gpu.inner.busy_with_expired_work());
}

TEST(GpuDoor, AFailedDeviceGetsNothing) {
  FakeGpu gpu;
  gpu.inner.mark_failed("Device lost");
  EXPECT_EQ(error_of(submit_one(gpu)),
            "GPU device unavailable during GPU test submission: Device lost");
  EXPECT_EQ(gpu.device->submits, 0);
}

TEST(GpuDoor, DrainingIsBoundedAndFollowsTheReports) {
  FakeGpu gpu;
  EXPECT_TRUE(gpu.inner.drained_within(0)) << "nothing submitted";
  ASSERT_TRUE(submit_one(gpu));
  gpu.device->busy_polls = 5;
  EXPECT_TRUE(gpu.inner.drained_within(LIMIT_NS));
  EXPECT_EQ(gpu.device->polls, 6);
  gpu.device->outcome = MapOutcome::Never;
  ASSERT_TRUE(submit_one(gpu));
  const std::uint64_t start = gpu.clock.now;
  EXPECT_FALSE(gpu.inner.drained_within(2'000'000'000));
  EXPECT_EQ(gpu.clock.now - start, 2'000'000'000u);
  // A failed device is not polled, and its work is taken to go on.
  gpu.inner.mark_failed("lost");
  const int polls = gpu.device->polls;
  EXPECT_FALSE(gpu.inner.drained_within(LIMIT_NS));
  EXPECT_EQ(gpu.device->polls, polls);
}

// Closing is for good, so the case runs in a child process: a submission
// after the exit's close is turned away, and counted as a refusal.
[[noreturn]] void submit_after_the_close() {
  stop_new_gpu_batches();
  finish_gpu_work_before_exit();
  FakeGpu gpu;
  const std::uint64_t refused = gpu_door_refusals_on_this_thread();
  const auto r = submit_one(gpu);
  const bool ok = !r && r.error().message == DEVICE_CLOSED_FOR_EXIT &&
                  gpu.device->submits == 0 && gpu_door_refusals_on_this_thread() == refused + 1;
  _exit(ok ? 0 : 1);
}

TEST(GpuDoor, NothingPassesOnceTheExitHasClosedTheDevice) {
  EXPECT_EXIT(submit_after_the_close(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
