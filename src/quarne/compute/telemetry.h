// Per-thread pipeline telemetry: what each operation did, how the pipeline
// was routed and how much memory traffic it caused. The switch and the
// allocation and resampler-cache counters are in quarne/telemetry_counters.h.
//
// Everything lives in the calling thread's own cells and is off by default.
// While the switch is off every recorder reads one thread-local flag and
// returns; only the thread that runs a pipeline accumulates its telemetry.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarne/compute/backend.h"
#include "quarne/telemetry_counters.h"

namespace quarne::compute {

// Path texts the core and the CPU pool set.
inline constexpr std::string_view PATH_SCALAR_CONTROL = "scalar-control";
inline constexpr std::string_view PATH_VECTOR = "vector";
inline constexpr std::string_view PATH_NATIVE_COPY = "native-copy";
inline constexpr std::string_view PATH_CPU = "cpu";
inline constexpr std::string_view PATH_UNSUPPORTED = "unsupported";

// The record of one operation.
struct OperationTelemetry {
  std::string operation{};  // the operation key
  std::string path{PATH_SCALAR_CONTROL};
  Counter vector_block_count = 0;
  Counter scalar_tail_count = 0;
  Counter mode_conversion_count = 0;
  Counter handoff_count = 0;

  bool operator==(const OperationTelemetry&) const = default;
};

// The memory-traffic record of one pipeline.
struct ResourceTelemetry {
  Counter upload_bytes = 0;
  Counter readback_bytes = 0;
  Counter auxiliary_bytes = 0;
  Counter parameter_bytes = 0;
  Counter retained_cache_bytes = 0;  // folds by maximum
  Counter full_frame_copy_count = 0;
  Counter mode_conversion_count = 0;
  Counter host_buffer_count = 0;
  Counter host_buffer_bytes = 0;
  Counter peak_live_host_bytes = 0;  // folds by maximum
  Counter fused_operation_count = 0;
  Counter allocation_count = 0;  // kept, not exported
  Counter allocation_bytes = 0;  // kept, not exported

  bool operator==(const ResourceTelemetry&) const = default;

  // Combine the record of a later segment of the same pipeline.
  void fold(const ResourceTelemetry& other);

  static constexpr std::size_t EXPORTED_FIELD_COUNT = 11;
  // The exported fields as (dictionary key, value), in table order.
  std::array<std::pair<std::string_view, Counter>, EXPORTED_FIELD_COUNT> exported() const;
};

// The record of one evaluated pipeline.
struct PipelineTelemetry {
  std::optional<Backend> requested_backend{};  // none: automatic routing
  Backend actual_backend = Backend::Cpu;
  Counter operation_count = 0;
  Counter route_ns = 0;
  Counter validation_ns = 0;
  Counter backend_ns = 0;
  std::optional<Counter> dispatch_count{};
  std::optional<std::string> fallback_reason{};
  Counter resize_coeff_cache_hits = 0;
  Counter resize_coeff_cache_misses = 0;
  std::optional<ResourceTelemetry> resource{};

  bool operator==(const PipelineTelemetry&) const = default;
};

// The back end that really did the work when a pool handed it elsewhere.
struct BackendOverride {
  Backend backend = Backend::Cpu;
  std::string reason{};

  bool operator==(const BackendOverride&) const = default;
};

// ---- switch ---------------------------------------------------------------

// Sets the calling thread's switch and returns its previous value. Switching
// off also empties every telemetry cell of the thread.
bool set_pipeline_telemetry(bool enabled);

// ---- per-operation records ------------------------------------------------

// Opens a record for the operation key; it inherits the pending handoffs.
void begin_pipeline_operation_telemetry(std::string_view operation);
// Closes the innermost open record; nothing when none is open.
void finish_pipeline_operation_telemetry();
void record_pipeline_operation_path(std::string_view path);
void record_pipeline_operation_vector_blocks(Counter n);
void record_pipeline_operation_scalar_tail(Counter n);
// Counts a back-end change on the open record, or keeps it for the next
// record to open when none is open.
void record_pipeline_operation_handoff();
// Appends a finished "unsupported" record without opening one.
void record_pipeline_operation_unsupported(std::string_view operation);
// Empties both record lists and the pending handoffs, whatever the switch.
void reset_pipeline_operation_telemetry();

// ---- buffer hand-overs ------------------------------------------------------

// Bytes per sample of the pixel storage variant with this tag: 1 for the four
// 8-bit variants (tags 0-3), 2 for the four 16-bit ones (4-7), 4 for the two
// float ones (8, 9).
std::uint64_t storage_sample_width(std::size_t storage_tag);

// Accounts one hand-over of a host buffer from one operation to the next in
// the caller's running record (whatever the switch). A change of storage
// variant also counts as a mode conversion on the open (or last finished)
// operation record while the switch is on.
void account_host_buffer_boundary(ResourceTelemetry& running, std::size_t source_tag,
                                  std::uint64_t source_samples, std::size_t dest_tag,
                                  std::uint64_t dest_samples);

// ---- resource record ----------------------------------------------------------

// Leaves the back end's resource record for the pipeline (switch on only).
void store_pipeline_resource_telemetry(ResourceTelemetry record);
// Widens the stored record's peak to host memory its back end did not see:
// `peak` bytes that the caller had live at once before, and `held` bytes it
// kept live beside the back end's own. Nothing without a stored record.
void include_caller_host_bytes(Counter peak, Counter held);
// Returns the resource record and leaves none (whatever the switch).
std::optional<ResourceTelemetry> take_pipeline_resource_telemetry();

// ---- back-end override ------------------------------------------------------

// Records which back end really did the work; dropped with the switch off.
void restore_pipeline_backend_override(Backend backend, std::string reason);
// Records that the work went to the host (Cpu) and counts one handoff.
void record_pipeline_backend_fallback(std::string reason);
// Returns the override and leaves none (whatever the switch).
std::optional<BackendOverride> take_pipeline_backend_override();

// ---- dispatch count -----------------------------------------------------------

void record_pipeline_dispatch_count(Counter count);
// Returns the dispatch count and leaves none (whatever the switch).
std::optional<Counter> take_pipeline_dispatch_count();

// ---- pipeline record ------------------------------------------------------------

// Replaces the last pipeline record with the switch on; drops it with it off.
void record_pipeline_telemetry(PipelineTelemetry record);

// Resets the cells that describe one execution: allocation counters, both
// record lists, pending handoffs, resource record, override, dispatch count
// and resize cache counters. The last pipeline record is kept.
void reset_pipeline_execution_telemetry();

// What `take_pipeline_telemetry` moves out of the thread.
struct TakenTelemetry {
  std::vector<OperationTelemetry> operations;  // finishing order
  std::optional<PipelineTelemetry> pipeline{};

  bool empty() const { return operations.empty() && !pipeline; }
};
TakenTelemetry take_pipeline_telemetry();

// ---- timing -------------------------------------------------------------------

using TelemetryClock = std::chrono::steady_clock;

// Nanoseconds from `start` to `end`, saturating; 0 if the clock ran backwards.
Counter saturating_elapsed_ns(TelemetryClock::time_point start, TelemetryClock::time_point end);

// ---- eager generators ---------------------------------------------------------

// Resource record of the SIMD radial gradient, which bypasses pipelines: one
// host buffer of the image's byte size and the allocation counters, which are
// taken (reset) here. Stored only with the switch on.
void record_eager_simd_generator_resource(std::uint64_t image_bytes);

// State the CPU Mandelbrot generator carries from its start.
struct EagerCpuTelemetryContext {
  bool enabled = false;  // the switch at the start
  std::optional<TelemetryClock::time_point> start{};
  std::optional<Backend> requested{};
  std::optional<std::string> fallback_reason{};
};

// Completes the pipeline record of the CPU Mandelbrot generator, whose
// "EffectMandelbrot" record the caller opened after resetting telemetry.
void finish_eager_cpu_mandelbrot_telemetry(EagerCpuTelemetryContext context, std::uint32_t width,
                                           std::uint32_t height);

}  // namespace quarne::compute
