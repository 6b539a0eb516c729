/*
 * Checks the recording of what a pipeline did: which path each operation took, how many blocks,
 * bytes and handoffs it cost, and which back end ran. The state lives in per-thread cells behind a
 * switch, and turning the switch off empties them. An operation is begun, annotated and finished,
 * after which a take returns the results and clears them, so a second take finds nothing. The
 * fixture resets the switch around each of its tests, and the helpers build expected records or
 * fill and probe the cells.
 */
#include "quarne/compute/telemetry.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace quarne::compute {
namespace {

// Starting at the top of the range lets one more unit show whether a counter sticks or wraps to 0.
constexpr Counter MAX = std::numeric_limits<Counter>::max();

// Storage tags of the pixel variants used below.
constexpr std::size_t RGBA8 = 3;
// Two bytes a sample, so the 4 samples used below count as 8 bytes.
constexpr std::size_t LUMA16 = 4;
// Four bytes a sample, so 16 samples count as 64 bytes.
constexpr std::size_t RGBA32F = 9;

// Gives each test empty cells and a switch that is on. The tests share a thread and therefore the
// same cells, so without this a record left by one would appear in the next.
class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: turning the switch on is not relied on to clear anything, turning it off
    // is.
    set_pipeline_telemetry(false);  // empties every cell
    set_pipeline_telemetry(true);
  }
  // Leaves nothing behind for tests outside this fixture, even when an ASSERT ended the test
  // early.
  void TearDown() override { set_pipeline_telemetry(false); }

  // Drops the pipeline record that comes with the same take. A test that needs both parts has to
  // keep the whole result, because a second take would be empty.
  static std::vector<OperationTelemetry> take_ops() {
    return take_pipeline_telemetry().operations;
  }
};

// The four counters are positional: vector blocks, scalar tail, mode conversions, handoffs. They
// must stay in the field order of OperationTelemetry, as the braces below fill it by position.
OperationTelemetry rec(std::string op, std::string path, Counter vec = 0, Counter tail = 0,
                       Counter conv = 0, Counter handoff = 0) {
  return {std::move(op), std::move(path), vec, tail, conv, handoff};
}

// Puts something in every cell.
void fill_every_cell() {
  begin_pipeline_operation_telemetry("Invert");
  finish_pipeline_operation_telemetry();
  begin_pipeline_operation_telemetry("Crop");  // left open
  finish_pipeline_operation_telemetry();
  record_pipeline_operation_handoff();
  begin_pipeline_operation_telemetry("Open");
  record_pipeline_operation_handoff();
  finish_pipeline_operation_telemetry();
  // Comes after the last begin on purpose: a later begin would absorb the handoff and leave the
  // pending cell empty.
  record_pipeline_operation_handoff();  // pending
  record_pipeline_allocation(10);
  // One nonzero field is enough to tell a stored record from an absent one.
  store_pipeline_resource_telemetry(ResourceTelemetry{.upload_bytes = 1});
  restore_pipeline_backend_override(Backend::Gpu, "why");
  record_pipeline_dispatch_count(3);
  record_resize_coeff_cache_hit();
  record_resize_coeff_cache_miss();
  record_pipeline_telemetry(PipelineTelemetry{.operation_count = 1});
}

// Every take answers nothing.
void expect_takes_empty() {
  EXPECT_TRUE(take_pipeline_telemetry().empty());
  EXPECT_EQ(take_pipeline_allocation_telemetry(), AllocationTelemetry{});
  // Absent is nullopt here, while the allocation and resize cells report an all-zero struct. A
  // stored resource record full of zeros is a different answer from none.
  EXPECT_EQ(take_pipeline_resource_telemetry(), std::nullopt);
  EXPECT_EQ(take_pipeline_backend_override(), std::nullopt);
  EXPECT_EQ(take_pipeline_dispatch_count(), std::nullopt);
  EXPECT_EQ(take_resize_cache_stats(), ResizeCacheStats{});
}

// The takes cannot show a pending handoff, so a probe operation is run as well: a leftover handoff
// would land on it and make its last counter 1 instead of 0.
void expect_every_cell_empty() {
  expect_takes_empty();
  // No pending handoff and no open record survive either.
  bool was = set_pipeline_telemetry(true);
  begin_pipeline_operation_telemetry("Probe");
  finish_pipeline_operation_telemetry();
  auto ops = take_pipeline_telemetry().operations;
  // Guards the index on the next line. ASSERT returns from this helper only, so the calling test
  // goes on.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0], rec("Probe", "scalar-control"));
  // Returns the switch to the state the caller had, as some callers go on to rely on it.
  set_pipeline_telemetry(was);
  if (!was) set_pipeline_telemetry(false);
}

TEST_F(Telemetry, SwitchOffRecordsNothing) {
  // The setter returns the previous state, which SetUp left on.
  EXPECT_TRUE(set_pipeline_telemetry(false));
  EXPECT_FALSE(pipeline_telemetry_enabled());
  fill_every_cell();
  record_pipeline_backend_fallback("host");
  record_pipeline_operation_unsupported("Rotate");
  // Checked once while off and again after switching on, so that data stored but merely hidden
  // would also be found.
  expect_takes_empty();
  EXPECT_FALSE(set_pipeline_telemetry(true));
  expect_every_cell_empty();
}

TEST_F(Telemetry, SwitchingOffAndOnEmptiesEveryCell) {
  fill_every_cell();
  // No take comes between filling and switching, so the switch alone has to do the clearing.
  EXPECT_TRUE(set_pipeline_telemetry(false));
  EXPECT_FALSE(set_pipeline_telemetry(true));
  expect_every_cell_empty();
}

// A handoff noted while nothing is open waits for the next begin. Two waiting plus one on the open
// record give Invert 3, and Crop then starts from 0.
TEST_F(Telemetry, PendingHandoffsLandOnTheNextOperation) {
  record_pipeline_operation_handoff();
  record_pipeline_operation_handoff();
  begin_pipeline_operation_telemetry("Invert");
  record_pipeline_operation_handoff();  // on the open record
  finish_pipeline_operation_telemetry();
  begin_pipeline_operation_telemetry("Crop");  // pending was reset to 0
  finish_pipeline_operation_telemetry();
  auto ops = take_ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], rec("Invert", "scalar-control", 0, 0, 0, 3));
  EXPECT_EQ(ops[1], rec("Crop", "scalar-control"));
}

// A fallback does two things in one call: it names the CPU as the override, with the reason, and
// leaves one handoff pending. Taking the override does not use up the handoff, which Resize still
// receives.
TEST_F(Telemetry, FallbackSetsOverrideAndCountsHandoff) {
  record_pipeline_backend_fallback("GPU logical-mode operation contract is not proven");
  auto ov = take_pipeline_backend_override();
  ASSERT_TRUE(ov);
  EXPECT_EQ(ov->backend.value(), Backend::Cpu);
  EXPECT_EQ(ov->reason, "GPU logical-mode operation contract is not proven");
  EXPECT_EQ(take_pipeline_backend_override(), std::nullopt);
  begin_pipeline_operation_telemetry("Resize");  // inherits the handoff
  finish_pipeline_operation_telemetry();
  EXPECT_EQ(take_ops(), std::vector{rec("Resize", "scalar-control", 0, 0, 0, 1)});

  restore_pipeline_backend_override(Backend::Gpu, "first");
  // The override is a single slot, so the later call replaces both the back end and the reason.
  restore_pipeline_backend_override(Backend::Simd, "second");
  EXPECT_EQ(take_pipeline_backend_override(), (BackendOverride{Backend::Simd, "second"}));
}

// A record starts as "scalar-control". The first nonzero block count turns that into "vector", but
// a path that was set explicitly stays, and the blocks are still counted.
TEST_F(Telemetry, PathsAndVectorCounts) {
  begin_pipeline_operation_telemetry("Invert");
  record_pipeline_operation_vector_blocks(0);  // no blocks: path unchanged
  record_pipeline_operation_scalar_tail(3);
  finish_pipeline_operation_telemetry();

  begin_pipeline_operation_telemetry("Invert");
  record_pipeline_operation_vector_blocks(4);
  // Counts add up across calls: 4 + 5 = 9 in the expected record.
  record_pipeline_operation_vector_blocks(5);
  finish_pipeline_operation_telemetry();

  begin_pipeline_operation_telemetry("Duplicate");
  record_pipeline_operation_path("native-copy");
  record_pipeline_operation_vector_blocks(7);  // keeps "native-copy"
  finish_pipeline_operation_telemetry();

  // Naming a path does not imply any blocks: all counters stay 0 although the name begins with
  // "vector".
  begin_pipeline_operation_telemetry("Convert");
  record_pipeline_operation_path("vector-rgb-to-rgba-copy");
  finish_pipeline_operation_telemetry();

  EXPECT_EQ(take_ops(), (std::vector{rec("Invert", "scalar-control", 0, 3),
                                     rec("Invert", "vector", 9),
                                     rec("Duplicate", "native-copy", 7),
                                     rec("Convert", "vector-rgb-to-rgba-copy")}));
}

// Open records form a stack. Notes go to the innermost one, and the list is in order of finishing,
// so Screen comes before Multiply although it began later.
TEST_F(Telemetry, RecordsNestAndFinishInnermostFirst) {
  begin_pipeline_operation_telemetry("Multiply");
  begin_pipeline_operation_telemetry("Screen");
  record_pipeline_operation_path("cpu");
  finish_pipeline_operation_telemetry();
  record_pipeline_operation_path("cpu");
  finish_pipeline_operation_telemetry();
  finish_pipeline_operation_telemetry();  // nothing open: no change
  record_pipeline_operation_path("ignored");
  record_pipeline_operation_vector_blocks(2);
  record_pipeline_operation_scalar_tail(2);
  // Adds a complete record by itself, without begin or finish.
  record_pipeline_operation_unsupported("Rotate");
  EXPECT_EQ(take_ops(),
            (std::vector{rec("Screen", "cpu"), rec("Multiply", "cpu"), rec("Rotate", "unsupported")}));
  EXPECT_TRUE(take_pipeline_telemetry().empty());  // read once
}

// Every sum has to stop at the maximum, since a wrapped counter would look like a small, plausible
// number.
TEST_F(Telemetry, CountersSaturate) {
  begin_pipeline_operation_telemetry("Invert");
  record_pipeline_operation_vector_blocks(MAX);
  record_pipeline_operation_vector_blocks(1);
  // Starts one below the maximum, so that adding 5 crosses the limit instead of starting on it.
  record_pipeline_operation_scalar_tail(MAX - 1);
  record_pipeline_operation_scalar_tail(5);
  finish_pipeline_operation_telemetry();
  auto ops = take_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].vector_block_count, MAX);
  EXPECT_EQ(ops[0].scalar_tail_count, MAX);

  record_pipeline_allocation(MAX);
  record_pipeline_allocation(1);
  // Only the bytes saturate; the count is still exact at 2 allocations.
  EXPECT_EQ(take_pipeline_allocation_telemetry(), (AllocationTelemetry{2, MAX}));
  EXPECT_EQ(take_pipeline_allocation_telemetry(), AllocationTelemetry{});

  ResourceTelemetry a{.upload_bytes = MAX, .peak_live_host_bytes = 7};
  // Folding adds the upload bytes, which saturate, but keeps the larger peak: 7 against 3 stays 7.
  a.fold(ResourceTelemetry{.upload_bytes = 2, .peak_live_host_bytes = 3});
  EXPECT_EQ(a.upload_bytes, MAX);
  EXPECT_EQ(a.peak_live_host_bytes, 7u);

  ResourceTelemetry running{.host_buffer_bytes = MAX - 1, .peak_live_host_bytes = 0};
  // Here the product overflows before any sum does: MAX / 2 samples of 4 bytes is about twice the
  // maximum. Multiplication, running total and peak all have to saturate.
  account_host_buffer_boundary(running, RGBA32F, MAX / 2, RGBA32F, MAX / 2);
  EXPECT_EQ(running.host_buffer_bytes, MAX);
  EXPECT_EQ(running.peak_live_host_bytes, MAX);
}

// The fifth and tenth fields, retained cache and peak, keep the larger value, so 50 and 100
// survive 5 and 10. The others add. In those two places the larger value is in a, which makes a
// plain overwrite visible.
TEST_F(Telemetry, FoldAddsOrKeepsTheLarger) {
  ResourceTelemetry a{1, 2, 3, 4, 50, 6, 7, 8, 9, 100, 11, 12, 13};
  ResourceTelemetry b{10, 20, 30, 40, 5, 60, 70, 80, 90, 10, 110, 120, 130};
  a.fold(b);
  EXPECT_EQ(a, (ResourceTelemetry{11, 22, 33, 44, 50, 66, 77, 88, 99, 100, 121, 132, 143}));
  auto exported = a.exported();
  const std::string_view names[] = {"upload_bytes",          "readback_bytes",
                                    "auxiliary_bytes",       "parameter_bytes",
                                    "retained_cache_bytes",  "full_frame_copy_count",
                                    "mode_conversion_count", "host_buffer_count",
                                    "host_buffer_bytes",     "peak_live_host_bytes",
                                    "fused_operation_count"};
  // Stops at the eleventh field. The last two sums, 132 and 143, are checked by the comparison
  // above but have no place in the expected export.
  const Counter values[] = {11, 22, 33, 44, 50, 66, 77, 88, 99, 100, 121};
  for (std::size_t i = 0; i < exported.size(); ++i) {
    EXPECT_EQ(exported[i].first, names[i]);
    EXPECT_EQ(exported[i].second, values[i]);
  }
}

// Only the new buffer adds to the byte total, while the peak counts source and result together
// because both are alive at the handover: 16 + 8 = 24 for the first step.
TEST_F(Telemetry, BufferHandOverCountsBytesAndModeConversions) {
  ResourceTelemetry running;
  begin_pipeline_operation_telemetry("Convert");
  // 2x2 RGBA8 (16 samples, 16 bytes) to 2x2 16-bit grey (4 samples, 8 bytes).
  account_host_buffer_boundary(running, RGBA8, 16, LUMA16, 4);
  EXPECT_EQ(running.host_buffer_count, 1u);
  EXPECT_EQ(running.host_buffer_bytes, 8u);
  EXPECT_EQ(running.peak_live_host_bytes, 24u);
  EXPECT_EQ(running.mode_conversion_count, 1u);
  // Same variant: no conversion; the peak keeps the larger value.
  account_host_buffer_boundary(running, LUMA16, 4, LUMA16, 4);
  EXPECT_EQ(running.host_buffer_count, 2u);
  // 8 + 8 = 16 for the total. This step's own peak is also 16, below the 24 already held.
  EXPECT_EQ(running.host_buffer_bytes, 16u);
  EXPECT_EQ(running.peak_live_host_bytes, 24u);
  EXPECT_EQ(running.mode_conversion_count, 1u);
  finish_pipeline_operation_telemetry();
  // No open record: the last finished one takes the conversion.
  account_host_buffer_boundary(running, LUMA16, 4, RGBA32F, 16);
  // 8 bytes of grey plus 64 bytes of float samples make the new peak.
  EXPECT_EQ(running.peak_live_host_bytes, 72u);
  EXPECT_EQ(running.mode_conversion_count, 2u);
  // One conversion was noted while the record was open and one after it was finished, hence 2.
  EXPECT_EQ(take_ops(), std::vector{rec("Convert", "scalar-control", 0, 0, 2)});

  // With the switch off only the caller's running record changes.
  set_pipeline_telemetry(false);
  ResourceTelemetry off;
  account_host_buffer_boundary(off, RGBA8, 4, LUMA16, 1);
  EXPECT_EQ(off.mode_conversion_count, 1u);
  // One 16-bit sample is 2 bytes.
  EXPECT_EQ(off.host_buffer_bytes, 2u);
  EXPECT_TRUE(take_pipeline_telemetry().empty());
}

TEST_F(Telemetry, PipelineRecordIsKeptOnlyWithTheSwitchOn) {
  PipelineTelemetry t{.requested_backend = Backend::Simd,
                      .actual_backend = Backend::Cpu,
                      .operation_count = 3,
                      .fallback_reason = "SIMD does not support Rotate"};
  record_pipeline_telemetry(t);
  begin_pipeline_operation_telemetry("Invert");
  finish_pipeline_operation_telemetry();
  // Clears the finished Invert but not the pipeline record, which is why the two are checked
  // separately below.
  reset_pipeline_execution_telemetry();  // keeps the last pipeline record
  auto taken = take_pipeline_telemetry();
  EXPECT_TRUE(taken.operations.empty());
  ASSERT_TRUE(taken.pipeline);
  EXPECT_EQ(*taken.pipeline, t);
  EXPECT_TRUE(take_pipeline_telemetry().empty());

  set_pipeline_telemetry(false);
  // Written while off, so it must be dropped and not turn up once the switch is on again.
  record_pipeline_telemetry(t);
  set_pipeline_telemetry(true);
  EXPECT_TRUE(take_pipeline_telemetry().empty());
}

// The switch and the cells are separate for each thread, so a worker has to turn recording on for
// itself, and its results cannot be taken from the main thread.
TEST_F(Telemetry, CellsBelongToTheirThread) {
  begin_pipeline_operation_telemetry("Main");
  finish_pipeline_operation_telemetry();
  std::thread worker([] {
    EXPECT_FALSE(pipeline_telemetry_enabled());  // off on every new thread
    // Dropped because the switch is still off here; otherwise the take below would give 2
    // allocations and 12 bytes.
    record_pipeline_allocation(5);
    set_pipeline_telemetry(true);
    begin_pipeline_operation_telemetry("Worker");
    finish_pipeline_operation_telemetry();
    record_pipeline_allocation(7);
    EXPECT_EQ(take_pipeline_allocation_telemetry(), (AllocationTelemetry{1, 7}));
  });
  // Joining first ensures that the worker has done all its recording before the main thread's
  // cells are checked.
  worker.join();
  EXPECT_TRUE(pipeline_telemetry_enabled());
  EXPECT_EQ(take_pipeline_allocation_telemetry(), AllocationTelemetry{});
  EXPECT_EQ(take_ops(), std::vector{rec("Main", "scalar-control")});
}

// The finishing call closes the open operation with path "cpu" and gathers the loose cells into
// one pipeline record. Allocations and the dispatch count are carried over, whereas the override
// and the cache hit are discarded.
TEST_F(Telemetry, EagerMandelbrotStoresOneCpuPipeline) {
  reset_pipeline_execution_telemetry();
  begin_pipeline_operation_telemetry("EffectMandelbrot");
  EagerCpuTelemetryContext ctx{.enabled = true,
                               .start = TelemetryClock::now(),
                               .requested = Backend::Simd,
                               .fallback_reason = "SIMD does not support EffectMandelbrot"};
  // 12 bytes agree with the 4 x 3 image passed to the finishing call, at one byte a pixel.
  record_pipeline_allocation(12);
  record_pipeline_dispatch_count(4);
  restore_pipeline_backend_override(Backend::Gpu, "dropped");
  record_resize_coeff_cache_hit();
  finish_eager_cpu_mandelbrot_telemetry(ctx, 4, 3);

  auto taken = take_pipeline_telemetry();
  EXPECT_EQ(taken.operations, std::vector{rec("EffectMandelbrot", "cpu")});
  ASSERT_TRUE(taken.pipeline);
  PipelineTelemetry& t = *taken.pipeline;
  ASSERT_TRUE(t.requested_backend);
  EXPECT_EQ(t.requested_backend->value(), Backend::Simd);
  EXPECT_EQ(t.actual_backend.value(), Backend::Cpu);
  EXPECT_EQ(t.operation_count, 1u);
  EXPECT_EQ(t.route_ns, 0u);
  EXPECT_EQ(t.validation_ns, 0u);
  EXPECT_EQ(t.dispatch_count, std::optional<Counter>(4));
  EXPECT_EQ(t.fallback_reason, "SIMD does not support EffectMandelbrot");
  EXPECT_EQ(t.resize_coeff_cache_hits, 0u);
  EXPECT_EQ(t.resource, (ResourceTelemetry{.host_buffer_count = 1,
                                           .host_buffer_bytes = 12,
                                           .peak_live_host_bytes = 12,
                                           .allocation_count = 1,
                                           .allocation_bytes = 12}));
  // The finishing call must leave these cells empty, or the next pipeline would inherit their
  // contents.
  EXPECT_EQ(take_pipeline_backend_override(), std::nullopt);
  EXPECT_EQ(take_pipeline_dispatch_count(), std::nullopt);
  EXPECT_EQ(take_resize_cache_stats(), ResizeCacheStats{});
  EXPECT_EQ(take_pipeline_allocation_telemetry(), AllocationTelemetry{});
}

TEST_F(Telemetry, EagerSimdGeneratorResource) {
  record_pipeline_allocation(40);
  // Combines the allocation noted above with the size of the output buffer and uses up the
  // allocation cell.
  record_eager_simd_generator_resource(40);
  EXPECT_EQ(take_pipeline_resource_telemetry(),
            (ResourceTelemetry{.host_buffer_count = 1,
                               .host_buffer_bytes = 40,
                               .peak_live_host_bytes = 40,
                               .allocation_count = 1,
                               .allocation_bytes = 40}));
  EXPECT_EQ(take_pipeline_allocation_telemetry(), AllocationTelemetry{});
  record_eager_simd_generator_resource(0);
  // A size of 0 still stores a record, but counts no buffer, so the answer is an all-zero struct
  // and not nullopt.
  EXPECT_EQ(take_pipeline_resource_telemetry(), ResourceTelemetry{});
}

TEST(TelemetryClockTest, ElapsedSaturatesAndNeverGoesNegative) {
  auto t0 = TelemetryClock::now();
  // An end before the start gives 0; an unsigned result would otherwise wrap to a huge time.
  EXPECT_EQ(saturating_elapsed_ns(t0, t0 - std::chrono::seconds(1)), 0u);
  EXPECT_EQ(saturating_elapsed_ns(t0, t0 + std::chrono::microseconds(3)), 3000u);
  // Bytes per sample by storage tag; 7 and 8 are neighbours on either side of the step from 2 to 4
  // bytes.
  EXPECT_EQ(storage_sample_width(0), 1u);
  EXPECT_EQ(storage_sample_width(7), 2u);
  EXPECT_EQ(storage_sample_width(8), 4u);
}

}  // namespace
}  // namespace quarne::compute
