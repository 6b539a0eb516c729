/*
 * Keeps one thread's pipeline telemetry in a single thread-local block, with recorders that fill
 * it and takers that move values out and leave the slot empty. An operation record is opened by
 * begin, filled while it is the innermost open one, and moved to the finished list by finish, so
 * the two calls must nest like a stack. Handoffs counted while no record is open wait for the next
 * begin. The resource, override and dispatch cells hold one value each, which a later store
 * replaces.
 */
#include "quarne/compute/telemetry.h"
#include "quarne/compute/telemetry_aside.h"

namespace quarne::compute {

namespace {

// The thread's cells. Reached only after the switch has been read, so a
// thread that never records never builds them.
struct Cells {
  std::vector<OperationTelemetry> active;    // open records, innermost last
  std::vector<OperationTelemetry> finished;  // finishing order
  Counter pending_handoffs = 0;
  std::optional<ResourceTelemetry> resource;
  std::optional<BackendOverride> backend_override;
  // None means no count was recorded, which differs from a recorded 0.
  std::optional<Counter> dispatch_count;
  std::optional<PipelineTelemetry> last;
};

// Stops at the largest Counter instead of wrapping: 2^62 samples of 4 bytes would wrap to 0 in 64
// bits and look like no traffic.
Counter sat_mul(Counter a, Counter b) {
  Counter r;
  return __builtin_mul_overflow(a, b, &r) ? ~Counter{0} : r;
}

Cells& cells() {
  thread_local Cells c;
  return c;
}

// The pointer leads into the active vector, so use it at once: the next begin or finish can leave
// it dangling.
OperationTelemetry* open_record() {
  auto& active = cells().active;
  return active.empty() ? nullptr : &active.back();
}

// Does not read the switch itself; both callers test it first.
void count_handoff() {
  Cells& c = cells();
  if (auto* rec = open_record()) {
    rec->handoff_count = sat_add(rec->handoff_count, 1);
  } else {
    c.pending_handoffs = sat_add(c.pending_handoffs, 1);
  }
}

}  // namespace

// Segments run one after another, so traffic adds up but the two high-water marks do not: peaks of
// 30 and 50 bytes fold to 50, not 80.
void ResourceTelemetry::fold(const ResourceTelemetry& o) {
  upload_bytes = sat_add(upload_bytes, o.upload_bytes);
  readback_bytes = sat_add(readback_bytes, o.readback_bytes);
  auxiliary_bytes = sat_add(auxiliary_bytes, o.auxiliary_bytes);
  parameter_bytes = sat_add(parameter_bytes, o.parameter_bytes);
  retained_cache_bytes = sat_max(retained_cache_bytes, o.retained_cache_bytes);
  full_frame_copy_count = sat_add(full_frame_copy_count, o.full_frame_copy_count);
  mode_conversion_count = sat_add(mode_conversion_count, o.mode_conversion_count);
  host_buffer_count = sat_add(host_buffer_count, o.host_buffer_count);
  host_buffer_bytes = sat_add(host_buffer_bytes, o.host_buffer_bytes);
  peak_live_host_bytes = sat_max(peak_live_host_bytes, o.peak_live_host_bytes);
  fused_operation_count = sat_add(fused_operation_count, o.fused_operation_count);
  allocation_count = sat_add(allocation_count, o.allocation_count);
  allocation_bytes = sat_add(allocation_bytes, o.allocation_bytes);
}

std::array<std::pair<std::string_view, Counter>, ResourceTelemetry::EXPORTED_FIELD_COUNT>
ResourceTelemetry::exported() const {
  // The array length is fixed by EXPORTED_FIELD_COUNT: an extra row does not compile, and a count
  // raised without a row leaves an entry with an empty key at the end.
  return {{
      {"upload_bytes", upload_bytes},
      {"readback_bytes", readback_bytes},
      {"auxiliary_bytes", auxiliary_bytes},
      {"parameter_bytes", parameter_bytes},
      {"retained_cache_bytes", retained_cache_bytes},
      {"full_frame_copy_count", full_frame_copy_count},
      {"mode_conversion_count", mode_conversion_count},
      {"host_buffer_count", host_buffer_count},
      {"host_buffer_bytes", host_buffer_bytes},
      {"peak_live_host_bytes", peak_live_host_bytes},
      {"fused_operation_count", fused_operation_count},
  }};
}

bool set_pipeline_telemetry(bool enabled) {
  bool previous = quarne::detail::telemetry_enabled;
  quarne::detail::telemetry_enabled = enabled;
  if (!enabled) {
    // Open records go too, so a later finish finds nothing to close. The allocation and cache
    // counters live outside the cells and are taken only to reset them.
    cells() = Cells{};
    (void)take_pipeline_allocation_telemetry();
    (void)take_resize_cache_stats();
  }
  return previous;
}

// The member order matters: the constructor below passes the switch and the cells by position.
struct PipelineTelemetryAside::Saved {
  bool enabled = false;
  Cells cells;
};

PipelineTelemetryAside::PipelineTelemetryAside()
    : saved_(std::make_unique<Saved>(quarne::detail::telemetry_enabled, std::move(cells()))) {
  // Moving from the cells does not empty them: a moved-from optional still holds a value and the
  // pending count is merely copied. Assigning fresh cells clears both.
  cells() = Cells{};
  // Written directly, since set_pipeline_telemetry(false) would also take the allocation and cache
  // counters.
  quarne::detail::telemetry_enabled = false;
}

// Must run on the thread that constructed the object, as both the cells and the switch belong to
// the calling thread. Nested objects must end in reverse order.
PipelineTelemetryAside::~PipelineTelemetryAside() {
  cells() = std::move(saved_->cells);
  quarne::detail::telemetry_enabled = saved_->enabled;
}

void begin_pipeline_operation_telemetry(std::string_view operation) {
  if (!pipeline_telemetry_enabled()) return;
  Cells& c = cells();
  OperationTelemetry rec;
  rec.operation = std::string(operation);
  rec.handoff_count = c.pending_handoffs;
  // Zeroed once handed over, so two earlier handoffs start this record at 2 and are not counted
  // again on the next one.
  c.pending_handoffs = 0;
  c.active.push_back(std::move(rec));
}

void finish_pipeline_operation_telemetry() {
  if (!pipeline_telemetry_enabled()) return;
  Cells& c = cells();
  if (c.active.empty()) return;
  // Inner records land first: opening A, then B inside it, gives the finished order B, A.
  c.finished.push_back(std::move(c.active.back()));
  c.active.pop_back();
}

void record_pipeline_operation_path(std::string_view path) {
  if (!pipeline_telemetry_enabled()) return;
  if (auto* rec = open_record()) rec->path = std::string(path);
}

void record_pipeline_operation_vector_blocks(Counter n) {
  // Zero blocks must return early, or an operation that ran no vector code would have its path
  // changed to "vector".
  if (!pipeline_telemetry_enabled() || n == 0) return;
  if (auto* rec = open_record()) {
    rec->vector_block_count = sat_add(rec->vector_block_count, n);
    // A native copy keeps its path even when blocks are counted on it; any other path gives way.
    if (rec->path != PATH_NATIVE_COPY) rec->path = std::string(PATH_VECTOR);
  }
}

void record_pipeline_operation_scalar_tail(Counter n) {
  if (!pipeline_telemetry_enabled()) return;
  if (auto* rec = open_record()) rec->scalar_tail_count = sat_add(rec->scalar_tail_count, n);
}

void record_pipeline_operation_handoff() {
  if (!pipeline_telemetry_enabled()) return;
  count_handoff();
}

// Leaves the open record and the pending handoffs alone; those still go to the next begin.
void record_pipeline_operation_unsupported(std::string_view operation) {
  if (!pipeline_telemetry_enabled()) return;
  OperationTelemetry rec;
  rec.operation = std::string(operation);
  rec.path = std::string(PATH_UNSUPPORTED);
  cells().finished.push_back(std::move(rec));
}

void reset_pipeline_operation_telemetry() {
  Cells& c = cells();
  c.active.clear();
  c.finished.clear();
  c.pending_handoffs = 0;
}

// There is no range check: a tag past 9 also reads as 4 bytes.
std::uint64_t storage_sample_width(std::size_t storage_tag) {
  if (storage_tag <= 3) return 1;
  if (storage_tag <= 7) return 2;
  return 4;
}

// Example: 100 samples of tag 0 handed on as 100 of tag 8 are 100 and 400 bytes. That adds one
// buffer, 400 buffer bytes and one mode conversion, and lifts the peak to at least 500.
void account_host_buffer_boundary(ResourceTelemetry& running, std::size_t source_tag,
                                  std::uint64_t source_samples, std::size_t dest_tag,
                                  std::uint64_t dest_samples) {
  Counter source_bytes = sat_mul(source_samples, storage_sample_width(source_tag));
  Counter dest_bytes = sat_mul(dest_samples, storage_sample_width(dest_tag));
  running.host_buffer_count = sat_add(running.host_buffer_count, 1);
  running.host_buffer_bytes = sat_add(running.host_buffer_bytes, dest_bytes);
  // Both buffers count as live during the hand-over, so the source enters the peak though it is
  // not added to the buffer bytes.
  running.peak_live_host_bytes =
      sat_max(running.peak_live_host_bytes, sat_add(source_bytes, dest_bytes));
  if (source_tag == dest_tag) return;
  running.mode_conversion_count = sat_add(running.mode_conversion_count, 1);
  if (!pipeline_telemetry_enabled()) return;
  Cells& c = cells();
  OperationTelemetry* rec = open_record();
  // Between operations no record is open, so the conversion goes to the one that finished last.
  if (!rec && !c.finished.empty()) rec = &c.finished.back();
  if (rec) rec->mode_conversion_count = sat_add(rec->mode_conversion_count, 1);
}

void store_pipeline_resource_telemetry(ResourceTelemetry record) {
  if (!pipeline_telemetry_enabled()) return;
  cells().resource = record;
}

void include_caller_host_bytes(Counter peak, Counter held) {
  std::optional<ResourceTelemetry>& r = cells().resource;
  if (!r) return;
  // `held` lies beside the back end's peak and is added, while `peak` came earlier and only
  // competes. With a stored 300, held 100 and peak 350 the result is 400; with peak 500 it is 500.
  r->peak_live_host_bytes = sat_max(peak, sat_add(r->peak_live_host_bytes, held));
}

std::optional<ResourceTelemetry> take_pipeline_resource_telemetry() {
  return std::exchange(cells().resource, std::nullopt);
}

void restore_pipeline_backend_override(Backend backend, std::string reason) {
  if (!pipeline_telemetry_enabled()) return;
  cells().backend_override = BackendOverride{backend, std::move(reason)};
}

void record_pipeline_backend_fallback(std::string reason) {
  if (!pipeline_telemetry_enabled()) return;
  cells().backend_override = BackendOverride{Backend::Cpu, std::move(reason)};
  count_handoff();
}

std::optional<BackendOverride> take_pipeline_backend_override() {
  return std::exchange(cells().backend_override, std::nullopt);
}

void record_pipeline_dispatch_count(Counter count) {
  if (!pipeline_telemetry_enabled()) return;
  cells().dispatch_count = count;
}

std::optional<Counter> take_pipeline_dispatch_count() {
  return std::exchange(cells().dispatch_count, std::nullopt);
}

void record_pipeline_telemetry(PipelineTelemetry record) {
  if (!pipeline_telemetry_enabled()) return;
  cells().last = std::move(record);
}

void reset_pipeline_execution_telemetry() {
  Cells& c = cells();
  (void)take_pipeline_allocation_telemetry();
  c.active.clear();
  c.finished.clear();
  c.pending_handoffs = 0;
  c.resource.reset();
  c.backend_override.reset();
  c.dispatch_count.reset();
  (void)take_resize_cache_stats();
}

TakenTelemetry take_pipeline_telemetry() {
  Cells& c = cells();
  TakenTelemetry out;
  // Only finished records leave; one still open stays and appears in a later take.
  out.operations = std::exchange(c.finished, {});
  out.pipeline = std::exchange(c.last, std::nullopt);
  return out;
}

Counter saturating_elapsed_ns(TelemetryClock::time_point start, TelemetryClock::time_point end) {
  // Tested before the cast, since a negative count turned unsigned would read as an enormous time.
  if (end <= start) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return ns <= 0 ? 0 : static_cast<Counter>(ns);
}

void record_eager_simd_generator_resource(std::uint64_t image_bytes) {
  if (!pipeline_telemetry_enabled()) return;
  // Taking the counters resets them, so these allocations are not charged to the next record as
  // well.
  AllocationTelemetry alloc = take_pipeline_allocation_telemetry();
  ResourceTelemetry r;
  r.host_buffer_count = image_bytes != 0 ? 1 : 0;
  r.host_buffer_bytes = image_bytes;
  r.peak_live_host_bytes = image_bytes;
  r.allocation_count = alloc.count;
  r.allocation_bytes = alloc.bytes;
  cells().resource = r;
}

void finish_eager_cpu_mandelbrot_telemetry(EagerCpuTelemetryContext context, std::uint32_t width,
                                           std::uint32_t height) {
  if (!context.enabled) return;  // the reason is simply dropped
  // The path has to be set before finish, because it is written only to an open record.
  record_pipeline_operation_path(PATH_CPU);
  finish_pipeline_operation_telemetry();
  AllocationTelemetry alloc = take_pipeline_allocation_telemetry();
  ResourceTelemetry r;
  Counter pixels = Counter{width} * Counter{height};  // fits: both are 32-bit
  r.host_buffer_count = 1;
  r.host_buffer_bytes = pixels;
  r.peak_live_host_bytes = pixels;
  r.allocation_count = alloc.count;
  r.allocation_bytes = alloc.bytes;
  // Taken and discarded, so no stale override is left for the next pipeline to pick up.
  take_pipeline_backend_override();
  std::optional<Counter> dispatch = take_pipeline_dispatch_count();
  take_resize_cache_stats();

  PipelineTelemetry t;
  t.requested_backend = context.requested;
  t.actual_backend = Backend::Cpu;
  t.operation_count = 1;
  t.backend_ns = context.start ? saturating_elapsed_ns(*context.start, TelemetryClock::now()) : 0;
  t.dispatch_count = dispatch;
  t.fallback_reason = std::move(context.fallback_reason);
  // Goes inside the pipeline record and not into the resource cell, so
  // take_pipeline_resource_telemetry does not return it.
  t.resource = r;
  record_pipeline_telemetry(std::move(t));
}

}  // namespace quarne::compute
