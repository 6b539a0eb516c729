// How long the device may keep a caller waiting, and what it has shown it
// can do in that time. A software device can be slow enough that a valid
// call would outlast the wait; the time per pixel of each operation,
// measured on the batches the device has run, keeps such a batch on the
// host before it is submitted.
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

// Records the time a batch took on the device.
void record_gpu_batch_time(std::span<const PipelineOp> ops, std::uint32_t width,
                           std::uint32_t height, std::uint64_t ns);

// The reason to keep a batch on the host, when batches of its kind (the
// same operations) were measured and the estimate reaches the share of the
// wait limit.
std::optional<std::string> gpu_throughput_refusal(std::span<const PipelineOp> ops,
                                                  std::uint32_t width, std::uint32_t height);

// For tests: forgets every measurement.
void reset_gpu_throughput();

}  // namespace quarne::compute::pool_gpu
