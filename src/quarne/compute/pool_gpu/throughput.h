// How long the device may keep a caller waiting, and what it has shown it
// can do in that time. A software device can be slow enough that a valid
// call would outlast the wait. A batch's work is the pixels each operation
// makes times the source samples its filter reads for each. Each kind of
// batch (its operations and their filters on one road, batch_road.h) is
// learnt as a fixed cost (what its smallest batches take: submission,
// readback, waking the device) plus a rate per unit of work, taken only from
// batches whose work outweighs that cost; the fastest time seen for a size
// stands, being the device's speed rather than a busy moment's. A batch the
// estimate puts near the wait is kept on the host before it is submitted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

// The longest wait for one submission, in seconds (30 unless a test set it).
double gpu_wait_limit_seconds();
std::uint64_t gpu_wait_limit_ns();
// For tests: a shorter limit; 0 or less restores the default.
void set_gpu_wait_limit_seconds(double seconds);
// For tests about results rather than the guard: off, no batch is kept on
// the host by its estimate or an earlier expiry, and no sample is timed.
void set_gpu_throughput_guard(bool on);

// A batch is kept on the host when its estimate reaches this share of the
// wait limit: the estimate is a measure, not a promise.
inline constexpr double WAIT_LIMIT_SHARE = 0.5;

// The rate a kind not measured yet is estimated at, in nanoseconds per
// unit of work: a few times the slowest kind seen on the software device
// (filtered affine sampling in emulated binary64) on a loaded machine. Past
// its fixed cost, a measured kind is never estimated slower.
inline constexpr double UNMEASURED_NS_PER_WORK = 20'000;
// For tests: another rate for every kind never measured, which is then
// never sampled; 0 or less restores the default.
void set_gpu_unmeasured_rate(double ns_per_work);

// The batch's work: for each operation the pixels it makes (or reads, when
// more) times the source samples its filter reads for each.
std::uint64_t gpu_batch_work(std::span<const PipelineOp> ops, std::uint32_t width,
                             std::uint32_t height);

// A kind is the batch's operations and their filters on one road
// (gpu_batch_road, worked out once per batch by the caller): a rate one
// road taught never admits a batch on another.

// Records the time a batch took on the device.
void record_gpu_batch_time(std::span<const PipelineOp> ops, std::string_view road,
                           std::uint32_t width, std::uint32_t height, std::uint64_t ns);
// Records a batch whose wait expired: batches of its kind with as much work
// stay on the host from now on.
void record_gpu_batch_expired(std::span<const PipelineOp> ops, std::string_view road,
                              std::uint32_t width, std::uint32_t height);

// A batch's time tells its kind's rate when it is at least this many times
// the kind's fixed cost: its work, not that cost, decided it.
inline constexpr double SAMPLE_OUTWEIGHS = 4;
// A rate is taken for a batch from measures with at least this fraction of
// its work (1/16): per unit, small batches run faster than large ones.
inline constexpr std::uint64_t GPU_SAMPLE_SPAN = 16;
// The most one sample run may be estimated to take, as a share of the wait.
inline constexpr double SAMPLE_SHARE = 0.05;

// Whether a sample of this batch's own work is to be timed before it is
// judged: when the estimate would keep it on the host and the kind was never
// sampled (First), or was refused often enough since its last sample (Again:
// a refusal is not final, the device may have been busy). The gaps between
// such samples grow, up to a bound, so that refusals stay cheap.
enum class GpuSample : std::uint8_t { None, First, Again };
GpuSample claim_gpu_sample(std::span<const PipelineOp> ops, std::string_view road,
                           std::uint32_t width, std::uint32_t height);
// Whether the device ran batches of this kind already (their shaders built).
bool gpu_kind_seen(std::span<const PipelineOp> ops, std::string_view road);
// Whether the kind's measures tell its rate for a batch of this size: the
// fastest batch measured with at least its work outweighed the fixed cost.
bool gpu_measures_tell_rate(std::span<const PipelineOp> ops, std::string_view road,
                            std::uint32_t width, std::uint32_t height);
// The estimated time of a batch, in seconds.
double gpu_estimate_seconds(std::span<const PipelineOp> ops, std::string_view road,
                            std::uint32_t width, std::uint32_t height);

// The reason to keep a batch on the host: its estimate reaches the share of
// the wait limit, or a batch of its kind with no more work outlasted the
// wait.
std::optional<std::string> gpu_throughput_refusal(std::span<const PipelineOp> ops,
                                                  std::string_view road, std::uint32_t width,
                                                  std::uint32_t height);

// Before a batch's road is worked out (by proofs and replays that may cost
// the host more than the batch itself), the reason to keep it on the host
// whatever road it takes: the fastest it could run reaches the share of
// the wait. The roads it could take are those the last batches of its
// operations, layout (gpu_batch_layout) and work were found to take, when
// remembered; else any: a road starting with the layout that its kind was
// measured on, or one never measured. The time named is the fastest's, "or
// more" when the batch might take a slower one.
std::optional<std::string> gpu_throughput_refusal_before_road(std::span<const PipelineOp> ops,
                                                              std::string_view layout,
                                                              std::uint32_t width,
                                                              std::uint32_t height);
// Remembers the road a batch was found to take, for the batches of its
// operations, layout and work that come after it.
void remember_gpu_batch_road(std::span<const PipelineOp> ops, std::string_view layout,
                             std::uint32_t width, std::uint32_t height, std::string_view road);
// The sample claim of a batch so refused, counted for its operations on the
// layout as claim_gpu_sample counts it for a kind; when one is due, the
// batch goes on to work out its road and is sampled as a refused kind is.
GpuSample claim_gpu_sample_before_road(std::span<const PipelineOp> ops,
                                       std::string_view layout);

// The kinds remembered at once. A service building pipelines from its
// users' requests meets new kinds without end; past this many, the kind
// used least recently is forgotten, and learnt again if it comes back.
inline constexpr std::size_t GPU_ESTIMATE_MAX_KINDS = 2048;
// For tests: how many kinds are remembered.
std::size_t gpu_estimate_kind_count();

// For tests: forgets every measurement.
void reset_gpu_throughput();

}  // namespace quarne::compute::pool_gpu
