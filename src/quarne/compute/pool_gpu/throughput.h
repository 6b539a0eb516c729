// How long the device may keep a caller waiting, and what it has shown it
// can do in that time. A software device can be slow enough that a valid
// call would outlast the wait. A batch's work is the pixels each operation
// makes times the source samples its filter reads for each; the time per
// unit of work of each kind of batch (its operations and their filters),
// measured on the batches the device has run, keeps such a batch on the
// host before it is submitted. A kind not measured yet is estimated at a
// pessimistic rate until the device has run a sample of it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

// The longest wait for one submission, in seconds (30 unless a test set it).
double gpu_wait_limit_seconds();
std::uint64_t gpu_wait_limit_ns();
// For tests: a shorter limit; 0 or less restores the default.
void set_gpu_wait_limit_seconds(double seconds);

// A batch is kept on the host when its estimate reaches this share of the
// wait limit: the estimate is a measure, not a promise.
inline constexpr double WAIT_LIMIT_SHARE = 0.5;

// The rate a kind not measured yet is estimated at, in nanoseconds per
// unit of work: a few times the slowest kind seen on the software device
// (filtered affine sampling in emulated binary64) on a loaded machine.
inline constexpr double UNMEASURED_NS_PER_WORK = 20'000;
// For tests: another rate, which also stands for every kind never measured
// instead of a sample's time; 0 or less restores the default.
void set_gpu_unmeasured_rate(double ns_per_work);

// The batch's work: for each operation the pixels it makes (or reads, when
// more) times the source samples its filter reads for each.
std::uint64_t gpu_batch_work(std::span<const PipelineOp> ops, std::uint32_t width,
                             std::uint32_t height);

// Records the time a batch took on the device.
void record_gpu_batch_time(std::span<const PipelineOp> ops, std::uint32_t width,
                           std::uint32_t height, std::uint64_t ns);
// Records a batch whose wait expired: batches of its kind with as much work
// stay on the host from now on.
void record_gpu_batch_expired(std::span<const PipelineOp> ops, std::uint32_t width,
                              std::uint32_t height);

// True once for each kind: when the kind was never measured and the
// pessimistic rate would keep this batch on the host, so that a sample of
// its work is worth timing first.
bool claim_gpu_sample(std::span<const PipelineOp> ops, std::uint32_t width, std::uint32_t height);
// Whether batches of this kind have a measured time.
bool gpu_kind_measured(std::span<const PipelineOp> ops);

// The reason to keep a batch on the host: its estimate (from batches of its
// kind, or the pessimistic rate when none was measured) reaches the share
// of the wait limit, or a batch of its kind with no more work outlasted the
// wait.
std::optional<std::string> gpu_throughput_refusal(std::span<const PipelineOp> ops,
                                                  std::uint32_t width, std::uint32_t height);

// For tests: forgets every measurement.
void reset_gpu_throughput();

}  // namespace quarne::compute::pool_gpu
