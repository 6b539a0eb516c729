// GPU device creation, failure state, mapping waits and buffer pools, on the
// fake layer; the wait for device work at exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "gpu_fake_layer.h"
#include "log_capture.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/exit_gate.h"

namespace quarne::compute::pool_gpu {
namespace {

using namespace testing;
using test_support::LogCapture;

// Gives "<ok>" on success, so comparing it with an expected error fails readably and error() is
// not read from a result that holds a value.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().message; }

// ---- creation -----------------------------------------------------------------

TEST(GpuDeviceCreation, NoAdapterFailsOnceAndKeepsItsError) {
  FakeInstance instance;
  // The factory captures the instance by reference, so the instance is declared first and outlives
  // the cell. It does not run here: the cell stays unfilled until the first get().
  GpuCell cell([&] { return GpuInner::create(instance); });
  const std::string want =
      "GPU adapter not available: requested=Backends(VULKAN | GL), enabled=Backends(VULKAN | GL), "
      "enumerated=0 adapters=[]";
  EXPECT_FALSE(cell.filled());
  // The second round must return the stored error without running the factory again, which is why
  // attempts() is still 1 afterwards.
  for (int i = 0; i < 2; ++i) {
    auto r = cell.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
    EXPECT_EQ(r.error().message, want);
  }
  EXPECT_TRUE(cell.filled());
  EXPECT_EQ(cell.attempts(), 1u);
}

TEST(GpuDeviceCreation, AdapterChoiceFeaturesAndRefusal) {
  // Without an answer to the request the first enumerated adapter is used.
  {
    FakeInstance instance;
    auto first = fake_adapter("first", "Vulkan", "Cpu");
    instance.adapters = {first, fake_adapter("second", "Gl", "Cpu")};
    // Capturing starts before create() because the selection line is logged while the device is
    // being made.
    LogCapture log(common::log::Level::Debug, "compute::gpu");
    auto r = GpuInner::create(instance);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(first->asked_label, "quarne-rs-gpu");
    EXPECT_FALSE((*r)->mappable_primary());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "[GPU] adapter selected: AdapterInfo { name: \"first\", vendor: 0, device: 0, "
              "device_type: Cpu, driver: \"\", driver_info: \"\", backend: Vulkan }");
  }
  // The mappable-primary feature is asked for only on an integrated Metal GPU.
  struct Case {
    const char* backend;
    const char* type;
    bool offered;
    bool asked;
  };
  // The rows vary one condition at a time: feature not offered, GPU not integrated, backend not
  // Metal. The first row alone meets all three, and mappable_primary() must then agree with what
  // was asked for.
  const Case cases[] = {{"Metal", "IntegratedGpu", true, true},
                        {"Metal", "IntegratedGpu", false, false},
                        {"Metal", "DiscreteGpu", true, false},
                        {"Vulkan", "IntegratedGpu", true, false}};
  for (const Case& c : cases) {
    FakeInstance instance;
    auto a = fake_adapter("gpu", c.backend, c.type);
    a->mappable_feature = c.offered;
    instance.requested = a;
    auto r = GpuInner::create(instance);
    ASSERT_TRUE(r);
    EXPECT_EQ(a->asked_mappable, c.asked) << c.backend << " " << c.type;
    EXPECT_EQ((*r)->mappable_primary(), c.asked);
  }
  FakeInstance instance;
  auto a = fake_adapter("gpu", "Vulkan", "Cpu");
  a->refuse = "limits exceeded";
  instance.requested = a;
  EXPECT_EQ(error_of(GpuInner::create(instance)),
            "GPU device initialization failed: limits exceeded");
}

// ---- failure state --------------------------------------------------------------

void fill_pools(GpuInner& g) {
  // Leaves one idle entry in each of the three stores of a healthy device. The working set and the
  // staging buffer go through the normal take and return calls, while the pipeline entry is put
  // straight into the cache.
  auto set = g.acquire_buffers(16);
  ASSERT_TRUE(set);
  g.recycle_buffers(std::move(*set));
  // Without USAGE_MAP_READ the result has to be copied through a staging buffer. A mappable one
  // would be read directly and leave nothing to recycle.
  auto result = g.device().create_buffer("gpu_buf_a", 64, USAGE_STORAGE | USAGE_COPY_SRC);
  auto staging = g.prepare_readback(*result, 64);
  ASSERT_TRUE(staging && staging->staging);
  g.recycle_staging(std::move(*staging->staging));
  (*g.pipeline_cache.lock())->emplace("Invert", std::make_shared<CachedPipeline>());
}

// Each lock() result is dereferenced without a check, so call this only while none of the three
// locks is poisoned.
bool pools_empty(GpuInner& g) {
  return (*g.pipeline_cache.lock())->empty() && (*g.working_pools.lock())->empty() &&
         (*g.staging_pools.lock())->empty();
}

TEST(GpuFailureState, FirstFailureWinsAndEmptiesEverything) {
  FakeGpu gpu;
  fill_pools(gpu.inner);
  ASSERT_FALSE(pools_empty(gpu.inner));
  EXPECT_TRUE(gpu.inner.ensure_healthy("GPU batch start"));
  gpu.inner.mark_failed("a");
  // Acquiring still succeeds on the failed device; it is the return to the pool that drops the
  // buffers.
  fill_pools(gpu.inner);  // recycling after a failure keeps nothing
  (*gpu.inner.pipeline_cache.lock())->emplace("Invert", std::make_shared<CachedPipeline>());
  gpu.inner.mark_failed("b");
  (*gpu.inner.pipeline_cache.lock())->emplace("Invert", std::make_shared<CachedPipeline>());
  // The pipeline entry added just above came after the last mark_failed, so the health check
  // itself must clear it for pools_empty to hold below. The text reported is still "a", not the
  // later "b".
  auto r = gpu.inner.ensure_healthy("GPU batch start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(r.error().message, "GPU device unavailable during GPU batch start: a");
  EXPECT_TRUE(pools_empty(gpu.inner));
  EXPECT_EQ(error_of(gpu.inner.poll_device("GPU batch submission")),
            "GPU device unavailable during GPU batch submission: a");
}

TEST(GpuFailureState, CallbacksFillTheirSlots) {
  FakeInstance instance;
  auto a = fake_adapter("gpu", "Vulkan", "Cpu");
  instance.requested = a;
  auto made = GpuInner::create(instance);
  ASSERT_TRUE(made);
  GpuInner& g = **made;
  // Opened after the device is made, so the list compared at the end holds just what the callbacks
  // log.
  LogCapture log(common::log::Level::Error, "compute::gpu");

  // An uncaptured error makes the device unavailable; the last one is kept.
  a->callbacks.uncaptured("first");
  a->callbacks.uncaptured("Out of Memory");
  EXPECT_EQ(g.failure_detail(), "Out of Memory");
  // Uncaptured errors have a field of their own. failure_detail() falls back to it while the
  // failure text is unset, which is how "Out of Memory" is reported here.
  EXPECT_EQ((*g.failure_slot->lock())->failure, std::nullopt);
  fill_pools(g);
  EXPECT_EQ(error_of(g.ensure_healthy("GPU batch start")),
            "GPU device unavailable during GPU batch start: Out of Memory");
  EXPECT_TRUE(pools_empty(g));

  // The failure text outranks it; a lost device replaces the failure text.
  g.mark_failed("a");
  EXPECT_EQ(g.failure_detail(), "a");
  // First-wins holds between mark_failed calls, but a loss report overwrites even an earlier
  // failure text. The uncaptured text is left in its field.
  a->callbacks.lost("Destroyed", "Device dropped.");
  EXPECT_EQ(g.failure_detail(), "Destroyed: Device dropped.");
  EXPECT_EQ((*g.failure_slot->lock())->uncaptured, "Out of Memory");
  // Both uncaptured errors are logged although just the last is kept in the slot, and
  // mark_failed("a") adds no line at this level.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[GPU] uncaptured device error: first",
                             "[GPU] uncaptured device error: Out of Memory",
                             "[GPU] device lost: Destroyed: Device dropped.",
                         }));
}

TEST(GpuFailureState, PoisonedSlotReadsNothingAndRecordsNothing) {
  FakeGpu gpu;
  // A poisoned slot counts as no failure: both writers leave it alone, failure_detail() has
  // nothing to give, and the health check lets work go on.
  gpu.inner.failure_slot->poison();
  gpu.inner.mark_failed("a");
  record_uncaptured_error(*gpu.inner.failure_slot, "b");
  EXPECT_EQ(gpu.inner.failure_detail(), std::nullopt);
  EXPECT_TRUE(gpu.inner.ensure_healthy("GPU batch start"));
}

TEST(GpuFailureState, ADeviceMadeByTheParentProcessIsLeftAlone) {
  FakeDevice* device = nullptr;
  GpuCell cell([&]() -> Result<std::unique_ptr<GpuInner>> {
    auto d = std::make_unique<FakeDevice>();
    // The raw pointer stays valid after the move because the cell keeps the GpuInner that owns the
    // device.
    device = d.get();
    return std::make_unique<GpuInner>(std::move(d), false, std::make_shared<GpuFailureSlot>());
  });
  auto made = cell.get();
  ASSERT_TRUE(made);
  GpuInner& g = **made;
  fill_pools(g);
  device->foreign = true;  // as a forked child sees it
  // The cell is already filled, so this shows that get() looks at the device's origin on each call
  // instead of just handing out the stored object.
  auto again = cell.get();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(again.error().message, "the device was made by the parent process");
  EXPECT_EQ(error_of(g.poll_device("GPU readback")),
            "GPU device unavailable during GPU readback: the device was made by the parent "
            "process");
  // Both calls must do nothing for a foreign device: the pools keep their entries, no failure text
  // is recorded, and the driver is not polled.
  g.mark_failed("lost");
  g.invalidate_resource_pools();
  EXPECT_EQ(device->polls, 0);
  EXPECT_FALSE(pools_empty(g));
  EXPECT_EQ((*g.failure_slot->lock())->failure, std::nullopt);
}

// ---- mapping waits --------------------------------------------------------------

TEST(GpuMappingWait, NeverCompletingMappingTimesOutAndDestroysTheDevice) {
  FakeGpu gpu;
  gpu.device->outcome = MapOutcome::Never;
  auto buffer = gpu.device->create_buffer("gpu_readback_staging", 16, USAGE_MAP_READ);
  const std::string want =
      "GPU readback timed out after 30s: device did not complete the submission";
  LogCapture log(common::log::Level::Warn, "compute::gpu");

  // The first expiry gives up on this wait only: the device may be slow.
  const std::uint64_t start = gpu.clock.now;
  // The counter runs on for the whole thread, across tests, so the test compares differences and
  // not absolute values.
  const std::uint64_t expired = gpu_waits_expired_on_this_thread();
  auto first = gpu.inner.readback_bytes(16, *buffer);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(first.error().message, want);
  // The fake clock moves by the sleeps alone, so the wait can be checked to the nanosecond and
  // takes no real time.
  EXPECT_EQ(gpu.clock.now - start, 30'000'000'000ull);
  EXPECT_EQ(gpu_waits_expired_on_this_thread(), expired + 1);
  EXPECT_FALSE(gpu.device->destroyed);
  EXPECT_TRUE(gpu.inner.ensure_healthy("GPU batch start"));

  // 32 short steps, then 1 ms steps up to the deadline.
  const auto& s = gpu.clock.sleeps;
  ASSERT_GT(s.size(), 33u);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(s[i], 50'000u) << i;
  // The last sleep is left out because it is cut to fit the deadline. 32 steps of 50 µs make 1.6
  // ms, 29,998 steps of 1 ms bring the total to 29,999.6 ms, and 0.4 ms remains of the 30 s.
  for (std::size_t i = 32; i + 1 < s.size(); ++i) ASSERT_EQ(s[i], 1'000'000u) << i;

  // A second one with no answer in between ends the device for the process.
  EXPECT_EQ(error_of(gpu.inner.readback_bytes(16, *buffer)), want);
  // The expiry that ends the device is not added to the thread's count, which stays where the
  // first one left it.
  EXPECT_EQ(gpu_waits_expired_on_this_thread(), expired + 1);
  EXPECT_TRUE(gpu.device->destroyed);
  // The timeout text becomes the stored failure, so later callers see why the device was given up.
  EXPECT_EQ(error_of(gpu.inner.ensure_healthy("GPU batch start")),
            "GPU device unavailable during GPU batch start: " + want);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[GPU] " + want + "; the device stays in use",
                "[GPU] " + want + "; the GPU back end is disabled for the rest of the process",
            }));
}

// The device is destroyed by two expiries in a row, so a completed readback has to reset that
// state. The second run expires three times in all and must still leave the device in use.
TEST(GpuMappingWait, AnAnswerBetweenTwoExpiriesKeepsTheDevice) {
  // Each step: whether the device answers that wait.
  const std::vector<std::vector<bool>> runs = {
      {false, true, false},
      {false, true, false, true, false},
      {true, false, true, true, false},
  };
  for (const auto& run : runs) {
    FakeGpu gpu;
    auto buffer = gpu.device->create_buffer("gpu_readback_staging", 8, USAGE_MAP_READ);
    for (bool answers : run) {
      // The outcome is set before each readback because the fake applies it to the mapping that
      // follows.
      gpu.device->outcome = answers ? MapOutcome::Complete : MapOutcome::Never;
      EXPECT_EQ(bool(gpu.inner.readback_bytes(8, *buffer)), answers);
    }
    EXPECT_FALSE(gpu.device->destroyed);
    EXPECT_EQ(gpu.inner.failure_detail(), std::nullopt);
  }
}

TEST(GpuMappingWait, OutcomesOtherThanTimeout) {
  struct Case {
    MapOutcome outcome;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {MapOutcome::Complete, ""},
      {MapOutcome::Error, "GPU readback map_async failed: BufferAsyncError { status: Error }"},
      {MapOutcome::Drop, "GPU readback channel closed before completion"},
  };
  for (const Case& c : cases) {
    FakeGpu gpu;
    gpu.device->outcome = c.outcome;
    auto buffer = gpu.device->create_buffer("gpu_readback_staging", 8, USAGE_MAP_READ);
    static_cast<FakeBuffer&>(*buffer).bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    // Five of the eight bytes are asked for, so the result must be cut to the request and not to
    // the buffer's size.
    auto r = gpu.inner.readback_bytes(5, *buffer);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
      EXPECT_EQ(gpu.device->unmaps, 1);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
    // One poll answers; no wait sleeps, and none marks the device failed.
    EXPECT_EQ(gpu.device->polls, 1);
    EXPECT_TRUE(gpu.clock.sleeps.empty());
    EXPECT_EQ(gpu.inner.failure_detail(), std::nullopt);
  }
}

TEST(GpuMappingWait, RangesOutsideTheBufferAreRefused) {
  FakeGpu gpu;
  auto buffer = gpu.device->create_buffer("gpu_buf_a", 8, USAGE_MAP_READ);
  // 0 is an empty range and 9 is one byte past the end. Both are refused before any poll, as an
  // InternalError and not the ValueError used for device trouble, and the device stays healthy.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{9}}) {
    auto r = gpu.inner.wait_for_buffer_mapping(n, *buffer, MapMode::Read, "GPU readback");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::InternalError);
    EXPECT_EQ(r.error().message, "GPU readback mapping range 0.." + std::to_string(n) +
                                     " does not fit buffer \"gpu_buf_a\" of 8 bytes");
  }
  EXPECT_EQ(gpu.device->polls, 0);
  EXPECT_EQ(gpu.inner.failure_detail(), std::nullopt);
}

TEST(GpuMappingWait, FailureDuringWaitEndsIt) {
  FakeGpu gpu;
  gpu.device->outcome = MapOutcome::Never;
  auto buffer = gpu.device->create_buffer("gpu_readback_staging", 8, USAGE_MAP_READ);
  // The loss is recorded before the readback starts. With MapOutcome::Never the mapping gives no
  // answer, so the recorded failure has to end the wait. Unlike a second expiry, this does not
  // destroy the device.
  record_device_lost(*gpu.inner.failure_slot, "Unknown", "gone");
  EXPECT_EQ(error_of(gpu.inner.readback_bytes(8, *buffer)),
            "GPU device unavailable during GPU readback: Unknown: gone");
  EXPECT_FALSE(gpu.device->destroyed);
}

// ---- pools ----------------------------------------------------------------------

std::vector<std::uint32_t> capacities(GpuInner& g) {
  std::vector<std::uint32_t> out;
  for (const auto& s : **g.working_pools.lock()) out.push_back(s.capacity);
  return out;
}

std::vector<std::uint64_t> staging_sizes(GpuInner& g) {
  std::vector<std::uint64_t> out;
  for (const auto& s : **g.staging_pools.lock()) out.push_back(s.size);
  return out;
}

void pool_sets(GpuInner& g, std::initializer_list<std::uint32_t> caps) {
  for (std::uint32_t c : caps) {
    // Sets are created directly because acquire_buffers could hand back one pooled earlier: asking
    // for 40 while a 50 is idle would reuse the 50.
    auto s = BufferPool::create(g.device(), c, 0);
    ASSERT_TRUE(s);
    g.recycle_buffers(std::move(*s));
  }
}

TEST(GpuPools, WorkingSetsTable) {
  struct Case {
    std::initializer_list<std::uint32_t> idle;
    std::uint32_t request;
    std::uint32_t taken_capacity;
    std::vector<std::uint32_t> left;
  };
  // An idle set is reused up to four times the request: 4000 serves 1000, but 4001 stays and a new
  // set of 1000 is made. Among those that fit, the smallest is taken whatever the order, and a
  // request of 0 still takes the smallest idle set.
  const Case cases[] = {
      {{4000}, 1000, 4000, {}},
      {{4001}, 1000, 1000, {4001}},
      {{1000, 2000}, 900, 1000, {2000}},
      {{2000, 1000}, 0, 1000, {2000}},
      {{}, 7, 7, {}},
  };
  for (const Case& c : cases) {
    FakeGpu gpu;
    pool_sets(gpu.inner, c.idle);
    auto set = gpu.inner.acquire_buffers(c.request);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->capacity, c.taken_capacity) << c.request;
    EXPECT_EQ(capacities(gpu.inner), c.left) << c.request;
  }
}

TEST(GpuPools, NewSetLayoutAndReturnBounds) {
  // The argument makes the primary buffers mappable, hence USAGE_MAP_READ in the usage of buf_a
  // below.
  FakeGpu gpu(true);
  auto set = gpu.inner.acquire_buffers(100);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->buf_a->label(), "gpu_buf_a");
  EXPECT_EQ(set->buf_b->size(), 400u);
  EXPECT_EQ(set->buf_a->usage(), USAGE_STORAGE | USAGE_COPY_DST | USAGE_COPY_SRC | USAGE_MAP_READ);
  EXPECT_EQ(set->params.buffer->usage(), USAGE_PARAMS);
  EXPECT_EQ(set->batch_lut.capacity, 1024u);
  EXPECT_EQ(set->retained_bytes(), 800u + 5128u + 4 + 4 + 4 + 1024);

  // Arenas grow in aligned steps and never shrink.
  ASSERT_TRUE(set->params.ensure_capacity(gpu.inner.device(), "gpu_batch_params",
                                          USAGE_PARAMS, 100, 64));
  // 100 rounded up to a multiple of 64 is 128. The later request for 3 bytes already fits, so the
  // capacity stays.
  EXPECT_EQ(set->params.capacity, 128u);
  ASSERT_TRUE(set->params.ensure_capacity(gpu.inner.device(), "gpu_batch_params",
                                          USAGE_PARAMS, 3, 1));
  EXPECT_EQ(set->params.capacity, 128u);

  // A fifth set drops the largest; a set past 128 MiB is not kept at all.
  FakeGpu five;
  pool_sets(five.inner, {50, 10, 40, 20, 30});
  EXPECT_EQ(capacities(five.inner), (std::vector<std::uint32_t>{10, 20, 30, 40}));
  auto big = BufferPool::create(five.inner.device(), 10, 0);
  ASSERT_TRUE(big);
  // 134,217,728 bytes is exactly 128 MiB, so the set's other buffers take its total past the
  // bound.
  ASSERT_TRUE(big->batch_img2.ensure_capacity(five.inner.device(), "gpu_batch_img2",
                                              USAGE_STORAGE | USAGE_COPY_DST, 134'217'728, 4));
  five.inner.recycle_buffers(std::move(*big));
  EXPECT_EQ(capacities(five.inner), (std::vector<std::uint32_t>{10, 20, 30, 40}));
  // Kept sets together stay within 128 MiB: the largest go first.
  FakeGpu bytes;
  // Each entry of capacity takes 4 bytes in both buf_a and buf_b, so a 9,000,000 set holds about
  // 72 MB. Two exceed 128 MiB (about 134 MB) and one is dropped; the remaining one and the 1000
  // set fit together.
  pool_sets(bytes.inner, {9'000'000, 9'000'000, 1000});
  EXPECT_EQ(capacities(bytes.inner), (std::vector<std::uint32_t>{1000, 9'000'000}));
}

TEST(GpuPools, StagingTable) {
  struct Case {
    std::initializer_list<std::uint64_t> idle;
    std::uint64_t request;
    std::uint64_t taken;
    std::vector<std::uint64_t> left;
  };
  // The smallest buffer that fits is taken, an exact fit included. With none idle a new one is
  // made, and its size is rounded up: 2 bytes become 4.
  const Case cases[] = {
      {{8, 16}, 10, 16, {8}},
      {{}, 2, 4, {}},
      {{32, 16}, 16, 16, {32}},
  };
  for (const Case& c : cases) {
    FakeGpu gpu;
    for (std::uint64_t size : c.idle) {
      auto b = gpu.device->create_buffer("gpu_readback_staging", size, USAGE_MAP_READ | USAGE_COPY_DST);
      gpu.inner.recycle_staging(StagingBuffer{std::move(b), size});
    }
    auto result = gpu.device->create_buffer("gpu_buf_a", 64, USAGE_STORAGE | USAGE_COPY_SRC);
    auto t = gpu.inner.prepare_readback(*result, c.request);
    ASSERT_TRUE(t && t->staging);
    EXPECT_EQ(t->staging->size, c.taken) << c.request;
    EXPECT_EQ(t->buffer().usage(), USAGE_MAP_READ | USAGE_COPY_DST);
    EXPECT_EQ(staging_sizes(gpu.inner), c.left) << c.request;
  }
  FakeGpu gpu;
  auto keep = [&](std::uint64_t size) {
    gpu.inner.recycle_staging(StagingBuffer{gpu.device->create_buffer("s", size, 9), size});
  };
  keep(65ull << 20);
  EXPECT_TRUE(staging_sizes(gpu.inner).empty());
  keep(30);
  keep(10);
  keep(20);
  // At most two staging buffers stay idle. The third return drops the largest, 30, and the rest
  // are held in ascending order.
  EXPECT_EQ(staging_sizes(gpu.inner), (std::vector<std::uint64_t>{10, 20}));
  // A mappable result buffer is read directly.
  auto mappable = gpu.device->create_buffer("gpu_buf_a", 64, USAGE_MAP_READ | USAGE_STORAGE);
  auto direct = gpu.inner.prepare_readback(*mappable, 10);
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->staging);
  // buffer() refers to the result buffer itself here, so that buffer must outlive the readback
  // target.
  EXPECT_EQ(&direct->buffer(), mappable.get());
}

TEST(GpuPools, PoisonedLocks) {
  FakeGpu gpu;
  // The pipeline cache's lock is left sound, so the last step can show that mark_failed gets past
  // two poisoned pools and still clears the cache.
  gpu.inner.working_pools.poison();
  gpu.inner.staging_pools.poison();
  EXPECT_EQ(error_of(gpu.inner.acquire_buffers(4)), "GPU working-buffer pool lock is poisoned");
  auto result = gpu.device->create_buffer("gpu_buf_a", 64, USAGE_STORAGE | USAGE_COPY_SRC);
  EXPECT_EQ(error_of(gpu.inner.prepare_readback(*result, 4)),
            "GPU staging-buffer pool lock is poisoned");
  // Invalidation still empties what it can reach.
  (*gpu.inner.pipeline_cache.lock())->emplace("Invert", std::make_shared<CachedPipeline>());
  gpu.inner.mark_failed("x");
  EXPECT_TRUE((*gpu.inner.pipeline_cache.lock())->empty());
}

// ---- the wait at exit ----------------------------------------------------------
// Closing is for good, so the case runs in a child process.

// Two holders end one after the other while a third thread keeps asking
// for new work, which the closed device refuses (each refusal counts in
// and out). Exits 0 when the close returned after both holders were gone
// and well before its 30-second limit.
[[noreturn]] void close_while_work_ends() {
  std::atomic<int> holding{0};
  std::atomic<int> ended{0};
  std::atomic<bool> stop{false};
  auto hold = [&](std::chrono::milliseconds for_how_long) {
    DeviceWork work(DeviceWorkKind::UntilDeviceCloses);
    // Counted after DeviceWork is constructed, so once holding reaches 2 both pieces of work are
    // registered and the close cannot miss them.
    ++holding;
    std::this_thread::sleep_for(for_how_long);
    ++ended;  // before the scope ends: the close must see it
  };
  std::thread first(hold, std::chrono::milliseconds(100));
  // The different lengths matter: a close that returned when the first holder ended, after 100 ms,
  // would find ended at 1.
  std::thread second(hold, std::chrono::milliseconds(300));
  std::thread refused([&] {
    while (!stop) DeviceWork late(DeviceWorkKind::UntilExitBegins);
  });
  while (holding < 2) std::this_thread::yield();
  stop_new_gpu_batches();
  const auto start = std::chrono::steady_clock::now();
  finish_gpu_work_before_exit();
  const auto took = std::chrono::steady_clock::now() - start;
  // Read before the joins, since after them both holders have ended no matter when the close
  // returned.
  const bool both_ended = ended == 2;
  // The refused thread loops until this is set, so joining it earlier would hang.
  stop = true;
  first.join();
  second.join();
  refused.join();
  // The exit status carries the verdict to the parent process. The work ends within about 300 ms,
  // so the 10-second bound tells a close that was woken from one that sat out its limit.
  _exit(both_ended && took < std::chrono::seconds(10) ? 0 : 1);
}

TEST(GpuExitGate, TheCloseWaitsForWorkInFlightAndWakesWhenItEnds) {
  EXPECT_EXIT(close_while_work_ends(), ::testing::ExitedWithCode(0), "");
}

// A handler registered before the close ends the process with status 9
// when it runs. A call that stays under way past the close's wait makes
// the exit leave without it, with the status exit() was given; one that
// ends in time leaves the handlers to run as usual.
[[noreturn]] void exit_after_the_close(std::chrono::milliseconds work) {
  atexit([] { _exit(9); });
  // The thread is detached and takes the duration by value, because it may still be sleeping when
  // the process exits.
  std::thread([work] {
    DeviceWork held(DeviceWorkKind::UntilDeviceCloses);
    std::this_thread::sleep_for(work);
  }).detach();
  // Gives the detached thread time to register its work; a close that came first would find
  // nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop_new_gpu_batches();
  finish_gpu_work_before_exit();
  // Exit handlers run in reverse order of registration, so one registered during the close would
  // run before the status 9 handler above.
  std::exit(7);
}

TEST(GpuExitGate, WorkStillUnderWayAfterTheWaitSkipsTheExitHandlers) {
  // No fake clock is involved, so this case really takes the whole exit wait. The extra 30 seconds
  // keep the work under way well after the close has given up.
  EXPECT_EXIT(exit_after_the_close(std::chrono::seconds(EXIT_WAIT_SECONDS + 30)),
              ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(exit_after_the_close(std::chrono::milliseconds(100)), ::testing::ExitedWithCode(9),
              "");
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
