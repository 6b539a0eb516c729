// The streaming executor's flights on the fake layer: lost mappings, flights
// that never finish, one flight at a time on the device, failed compiles,
// jobs the device cannot take while it runs work whose wait ran out, and
// resident downloads from a busy or failed device.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "gpu_fake_layer.h"
#include "quarne/compute/pool_gpu/stream/executor.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu::stream {
namespace {

using testing::FakeClock;
using testing::FakeDevice;
using testing::MapOutcome;
using K = BatchErrorKind;

// A device cell on a fake device, with the fake clock.
struct FakeCell {
  FakeClock clock;
  FakeDevice* device = new FakeDevice;
  GpuInner* inner = nullptr;
  GpuCell cell{[this]() -> Result<std::unique_ptr<GpuInner>> {
    auto g = std::make_unique<GpuInner>(std::unique_ptr<GpuDevice>(device), false,
                                        std::make_shared<GpuFailureSlot>(), clock);
    inner = g.get();
    return g;
  }};

  GpuBatchExecutor executor(ExecutorBounds bounds = {}) {
    auto ex = GpuBatchExecutor::create(bounds, cell);
    EXPECT_TRUE(ex);
    return std::move(*ex);
  }
};

Image inverted_rgb() {
  auto pixels = raster::testing::make<raster::Rgb8Buffer>(3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  return Image::from_dynamic(std::move(pixels)).push_op(op::Invert{});
}

void expect_error(const BatchError& e, K kind, std::string_view stage, std::string_view message,
                  std::optional<std::uint64_t> job_id, InputKey key = {}) {
  EXPECT_EQ(e.kind, kind);
  EXPECT_EQ(e.stage, stage);
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.job_id, job_id);
  EXPECT_EQ(e.input_key, key);
}

void expect_drained(GpuBatchExecutor& ex) {
  const auto s = ex.stats();
  EXPECT_EQ(s[0].second, 0u) << "gpu_bytes";
  EXPECT_EQ(s[1].second, 0u) << "host_bytes";
  EXPECT_EQ(s[2].second, 0u) << "live_jobs";
}

TEST(StreamExecutor, LostMappingFailsTheDeviceAndClosesTheExecutor) {
  FakeCell gpu;
  auto ex = gpu.executor();
  ASSERT_EQ(*ex.submit_with_metadata(inverted_rgb(), InputKey{std::string("a")}), 0u);
  gpu.device->outcome = MapOutcome::Error;
  auto r = ex.next_result();
  ASSERT_FALSE(r);
  expect_error(r.error(), K::Execution, "completion",
               "Error occurred when trying to async map a buffer", 0, std::string("a"));
  EXPECT_EQ(gpu.inner->failure_detail(),
            "GPU stream completion failed: Error occurred when trying to async map a buffer");
  EXPECT_TRUE(gpu.device->destroyed);
  EXPECT_TRUE(ex.closed());
  expect_drained(ex);
  auto later = ex.submit_with_metadata(inverted_rgb(), {});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "executor is closed");
}

// The bytes the host gives for inverted_rgb().
const std::vector<std::uint8_t> INVERTED = {254, 253, 252, 251, 250, 249, 248, 247, 246};

std::vector<std::uint8_t> bytes_of(const BatchOutput& out) {
  auto pixels = std::get<Image>(out.payload).materialized_shared();
  EXPECT_TRUE(pixels);
  if (!pixels) return {};
  const auto samples = (*pixels)->as_bytes();
  return {samples.begin(), samples.end()};
}

// Work of another thread whose wait ran out, still running on the device.
void others_expired_work(FakeCell& gpu) {
  gpu.device->outcome = MapOutcome::Never;
  std::thread([&] { ASSERT_FALSE(gpu.inner->wait_for_queue("GPU readback")); }).join();
  ASSERT_TRUE(gpu.inner->busy_with_expired_work());
}

TEST(StreamExecutor, AFlightWhoseWaitRunsOutIsAnsweredOnTheHost) {
  FakeCell gpu;
  auto ex = gpu.executor();
  ASSERT_TRUE(ex.submit_with_metadata(inverted_rgb(), InputKey{std::uint64_t{7}}));
  gpu.device->outcome = MapOutcome::Never;
  const std::uint64_t start = gpu.clock.now;
  auto r = ex.next_result();
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
  EXPECT_EQ((*r)->id, 0u);
  EXPECT_EQ((*r)->key, InputKey{std::uint64_t{7}});
  EXPECT_EQ(bytes_of(**r), INVERTED);  // the fake runs no shader: these are the host's
  // Polled every millisecond until just past the limit.
  EXPECT_EQ(gpu.clock.sleeps.front(), 1'000'000u);
  EXPECT_GT(gpu.clock.now - start, 30'000'000'000u);
  EXPECT_LE(gpu.clock.now - start, 30'002'000'000u);
  // The device is slow, not lost, and the executor goes on.
  EXPECT_EQ(gpu.inner->failure_detail(), std::nullopt);
  EXPECT_FALSE(gpu.device->destroyed);
  EXPECT_TRUE(gpu.inner->busy_with_expired_work());
  EXPECT_FALSE(ex.closed());
  expect_drained(ex);
}

TEST(StreamExecutor, TheSecondFlightWaitsForTheFirst) {
  // The driver would hold a submission behind work still running: the
  // second flight goes in once the first has finished.
  FakeCell gpu;
  auto ex = gpu.executor(ExecutorBounds{.max_jobs = 2, .max_in_flight = 2});
  ASSERT_TRUE(ex.submit_with_metadata(inverted_rgb(), {}));
  ASSERT_TRUE(ex.submit_with_metadata(inverted_rgb(), {}));
  gpu.device->busy_polls = 10;
  const int polls = gpu.device->polls;
  ASSERT_TRUE(ex.dispatch());
  EXPECT_EQ(gpu.device->submits, 2);
  EXPECT_EQ(gpu.device->polls - polls, 11);
  EXPECT_EQ(gpu.device->passes,
            (std::vector<std::string>{"gpu_stream_native_bytes", "gpu_stream_native_bytes"}));
  for (std::uint64_t id : {0u, 1u}) {
    auto r = ex.next_result();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->id, id);
  }
  // When the first never finishes, the second is answered on the host, and
  // so is the first once its own wait has run out too.
  ASSERT_TRUE(ex.submit_with_metadata(inverted_rgb(), {}));
  ASSERT_TRUE(ex.submit_with_metadata(inverted_rgb(), {}));
  gpu.device->outcome = MapOutcome::Never;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto r = ex.next_result();
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
    ids.push_back((*r)->id);
    EXPECT_EQ(bytes_of(**r), INVERTED);
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 2}));
  EXPECT_EQ(gpu.device->submits, 3);
  EXPECT_FALSE(gpu.device->destroyed) << "one expiry of one piece of work";
  expect_drained(ex);
}

TEST(StreamExecutor, JobsAdmittedBeforeAnExpiryAreAnsweredWithoutTheDevice) {
  // Copy-back jobs are computed on the host at once; nothing is submitted
  // behind the work given up on.
  {
    FakeCell gpu;
    auto ex = gpu.executor();
    for (std::uint64_t key : {1u, 2u})
      ASSERT_TRUE(ex.submit_with_metadata(inverted_rgb(), InputKey{key}));
    others_expired_work(gpu);
    const int submits = gpu.device->submits;
    const std::uint64_t now = gpu.clock.now;
    for (std::uint64_t id : {0u, 1u}) {
      auto r = ex.next_result();
      ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
      EXPECT_EQ((*r)->id, id);
      EXPECT_EQ((*r)->key, InputKey{id + 1});
      EXPECT_EQ(bytes_of(**r), INVERTED);
    }
    EXPECT_EQ(gpu.clock.now, now);
    EXPECT_EQ(gpu.device->submits, submits);
    EXPECT_FALSE(ex.closed());
    expect_drained(ex);
  }
  // A resident job has no host road: it waits for the device for the wait
  // limit, then is declined by name; the executor goes on.
  {
    FakeCell gpu;
    auto ex = gpu.executor();
    ASSERT_TRUE(ex.set_resident_output(true));
    ASSERT_TRUE(ex.submit_with_metadata(inverted_rgb(), InputKey{std::string("r")}));
    others_expired_work(gpu);
    const std::uint64_t start = gpu.clock.now;
    auto r = ex.next_result();
    ASSERT_FALSE(r);
    expect_error(r.error(), K::Limit, "dispatch",
                 "GPU device busy: a submission whose wait ran out is still running "
                 "(GPU stream submission waited 30s)",
                 0, std::string("r"));
    EXPECT_EQ(gpu.clock.now - start, 30'000'000'000u);
    EXPECT_FALSE(ex.closed());
    auto none = ex.next_result();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    expect_drained(ex);
  }
  // Closing with jobs queued gives them up at once, without the fence that
  // would queue behind the work given up on.
  {
    FakeCell gpu;
    auto ex = gpu.executor();
    ASSERT_TRUE(ex.submit_with_metadata(inverted_rgb(), {}));
    others_expired_work(gpu);
    const int submits = gpu.device->submits;
    const std::uint64_t now = gpu.clock.now;
    ex.close();
    EXPECT_TRUE(ex.closed());
    EXPECT_EQ(gpu.clock.now, now);
    EXPECT_EQ(gpu.device->submits, submits);
    expect_drained(ex);
  }
}

TEST(StreamExecutor, AQueuedJobIsNotSubmittedToADeviceThatReportedAnError) {
  FakeCell gpu;
  auto ex = gpu.executor();
  ASSERT_EQ(*ex.submit_with_metadata(inverted_rgb(), InputKey{std::string("q")}), 0u);
  record_uncaptured_error(*gpu.inner->failure_slot, "Out of Memory");
  auto r = ex.next_result();
  ASSERT_FALSE(r);
  expect_error(r.error(), K::Execution, "completion",
               "GPU device unavailable during GPU streaming completion: Out of Memory",
               std::nullopt);
  EXPECT_EQ(gpu.device->submits, 0);
  EXPECT_EQ(gpu.device->clears, 0);  // no fence either
  EXPECT_TRUE(ex.closed());
}

TEST(StreamExecutor, AFailedCompileIsFencedAndCounted) {
  FakeCell gpu;
  auto ex = gpu.executor();
  gpu.device->refuse_views = true;
  auto r = ex.submit_with_metadata(inverted_rgb(), InputKey{std::string("k")});
  ASSERT_FALSE(r);
  expect_error(r.error(), K::Execution, "admission",
               "internal error: GPU source upload allocation failed", 0, std::string("k"));
  EXPECT_EQ(ex.stats()[5].second, 1u) << "submissions";
  EXPECT_EQ(gpu.device->clears, 1);
  EXPECT_FALSE(ex.closed());
  expect_drained(ex);
}

TEST(StreamExecutor, AJobIsDeclinedWhileTheDeviceRunsWorkWhoseWaitExpired) {
  FakeCell gpu;
  auto ex = gpu.executor();
  others_expired_work(gpu);
  const int submits = gpu.device->submits;
  auto r = ex.submit_with_metadata(inverted_rgb(), InputKey{std::string("b")});
  ASSERT_FALSE(r);
  expect_error(r.error(), K::Limit, "admission",
               "GPU device busy: a submission whose wait ran out is still running", 0,
               std::string("b"));
  EXPECT_EQ(gpu.device->submits, submits);
  EXPECT_FALSE(ex.closed());
  // Once the device has finished that work, jobs are admitted again.
  gpu.device->outcome = MapOutcome::Complete;
  ASSERT_TRUE(ex.submit_with_metadata(inverted_rgb(), {}));
  auto done = ex.next_result();
  ASSERT_TRUE(done && *done);
  expect_drained(ex);
}

TEST(StreamExecutor, ATerminalSlotPastTheBufferLimitStaysQueued) {
  FakeCell gpu;
  // One RGBA pixel fits a 4-byte buffer, but its 8-byte readback slot does not.
  gpu.device->device_limits.max_buffer_size = 4;
  gpu.device->device_limits.max_storage_buffer_binding_size = 4;
  auto ex = gpu.executor();
  auto pixel = raster::testing::make<raster::Rgba8Buffer>(1, 1, {1, 2, 3, 4});
  ASSERT_TRUE(ex.submit_with_metadata(Image::from_dynamic(std::move(pixel)).push_op(op::Invert{}),
                                      InputKey{std::uint64_t{3}}));
  auto r = ex.dispatch();
  ASSERT_FALSE(r);
  expect_error(r.error(), K::Limit, "dispatch", "terminal arena exceeds device buffer limit", 0,
               std::uint64_t{3});
  EXPECT_EQ(ex.queued().size(), 1u);
  EXPECT_EQ(ex.stats()[5].second, 0u) << "submissions";
  ex.close();
  expect_drained(ex);
}

TEST(StreamExecutor, AResidentDownloadWaitsForABusyDeviceAndRefusesAFailedOne) {
  FakeCell gpu;
  auto ex = gpu.executor();
  ASSERT_TRUE(ex.set_resident_output(true));
  ASSERT_TRUE(ex.submit_with_metadata(inverted_rgb(), {}));
  auto r = ex.next_result();
  ASSERT_TRUE(r && *r);
  auto resident = std::get<std::shared_ptr<ResidentImage>>(std::move((*r)->payload));
  EXPECT_EQ(resident->mode(), Mode::RGB);
  auto before = resident->download();
  ASSERT_TRUE(before);
  EXPECT_GT(ex.stats()[0].second, 0u);
  // Busy with work whose wait ran out: the download waits for the wait
  // limit, then fails, and the image stays whole.
  others_expired_work(gpu);
  const std::uint64_t start = gpu.clock.now;
  auto d = resident->download();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(d.error().message,
            "GPU device busy: a submission whose wait ran out is still running "
            "(resident GPU download waited 30s)");
  EXPECT_EQ(gpu.clock.now - start, 30'000'000'000u);
  // Once the device has finished that work, the image downloads as before.
  gpu.device->outcome = MapOutcome::Complete;
  auto after = resident->download();
  ASSERT_TRUE(after);
  auto a = before->materialized_shared();
  auto b = after->materialized_shared();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::ranges::equal((*a)->as_bytes(), (*b)->as_bytes()));
  // A failed device is not asked.
  gpu.inner->mark_failed("device lost");
  auto lost = resident->download();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(lost.error().message,
            "GPU device unavailable during resident GPU download: device lost");
  resident.reset();
  expect_drained(ex);
}

TEST(StreamExecutor, AResultTakesAnAlignedSlotAndAFourByteAlignedCopy) {
  FakeCell gpu;
  auto ex = gpu.executor();
  std::vector<std::uint8_t> samples(27);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(ex.submit_with_metadata(
        Image::from_dynamic(raster::testing::make<raster::Rgb8Buffer>(3, 3, samples))
            .push_op(op::Invert{}),
        {}));
  gpu.device->copies.clear();
  gpu.device->mapped_sizes.clear();
  const int submits = gpu.device->submits;
  ASSERT_TRUE(ex.dispatch());
  // One submission and one mapping for the flight: two 32-byte slots in one
  // 64-byte buffer, each filled by a 28-byte copy.
  EXPECT_EQ(gpu.device->submits, submits + 1);
  EXPECT_EQ(gpu.device->copies, (std::vector<std::uint64_t>{28, 28}));
  EXPECT_EQ(gpu.device->mapped_sizes, (std::vector<std::uint64_t>{64}));
  EXPECT_EQ(ex.stats()[8].second, 54u) << "readback_bytes";
  for (int i = 0; i < 2; ++i) {
    auto r = ex.next_result();
    ASSERT_TRUE(r && *r);
    auto got = std::get<Image>((*r)->payload).materialized_shared();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{3, 3}));
  }
  EXPECT_EQ(gpu.device->mapped_sizes.size(), 1u);
  expect_drained(ex);
}

TEST(StreamExecutor, ResidentResultsTakeTheirLeaseWithoutOverdrawing) {
  FakeCell gpu;
  auto ex = gpu.executor();  // brings the device up
  auto ledger = std::make_shared<Usage>(1000, 1000);
  auto job = [&](std::uint64_t gpu_bytes, std::uint64_t host_bytes, bool terminal) {
    Job j;
    j.id = 4;
    j.key = std::string("k");
    j.output_mode = Mode::RGB;
    j.terminal_bytes = 27;  // a 32-byte slot
    j.capacity_bytes = 36;
    j.metadata_bytes = 5;
    j.output_width = j.output_height = 3;
    j.credit = *Credit::reserve(ledger, gpu_bytes, host_bytes, true);
    if (terminal) j.terminal = gpu.device->create_buffer("terminal", 28, USAGE_COPY_SRC);
    return j;
  };
  using Bytes2 = std::pair<std::uint64_t, std::uint64_t>;
  auto in_use = [&] {
    const auto v = ledger->values();
    return Bytes2{v.gpu_in_use, v.host_in_use};
  };
  {
    // The lease is capacity + slot on the GPU, two slots + metadata on the host.
    auto out = resident_result(*gpu.inner, job(100, 100, true));
    ASSERT_TRUE(out);
    EXPECT_EQ(in_use(), (Bytes2{68, 69}));
    auto result = std::get<std::shared_ptr<ResidentImage>>(std::move(out->payload));
    EXPECT_EQ((std::pair{result->width(), result->mode()}), (std::pair{3u, Mode::RGB}));
    // A reservation that fell short gives what it holds.
    auto short_out = resident_result(*gpu.inner, job(10, 20, true));
    ASSERT_TRUE(short_out);
    EXPECT_EQ(in_use(), (Bytes2{78, 89}));
  }
  EXPECT_EQ(in_use(), (Bytes2{0, 0}));
  // A result without its buffer is the job's error, and its bytes go back.
  auto lost = resident_result(*gpu.inner, job(100, 100, false));
  ASSERT_FALSE(lost);
  expect_error(lost.error(), K::Execution, "materialization",
               "internal error: resident terminal buffer retained", 4, std::string("k"));
  EXPECT_EQ(in_use(), (Bytes2{0, 0}));
}

}  // namespace
}  // namespace quarne::compute::pool_gpu::stream
