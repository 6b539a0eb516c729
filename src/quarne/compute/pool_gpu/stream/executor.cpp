#include "quarne/compute/pool_gpu/stream/executor.h"

#include <limits>

#include "common/checked.h"
#include "common/format.h"

namespace quarne::compute::pool_gpu::stream {

namespace {

BatchError error(BatchErrorKind kind, std::string_view stage, std::string message,
                 std::optional<std::uint64_t> job_id = std::nullopt, InputKey key = {}) {
  return BatchError{job_id, std::move(message), std::move(key), std::string(stage), kind};
}

std::optional<std::string> device_failure(GpuInner& gpu) {
  auto detail = gpu.failure_detail();
  if (detail) gpu.invalidate_resource_pools();
  return detail;
}

}  // namespace

BatchResult<GpuBatchExecutor> GpuBatchExecutor::create(const ExecutorBounds& bounds,
                                                       GpuCell& cell) {
  if (bounds.gpu_bytes == 0 || bounds.host_bytes == 0 || bounds.max_jobs == 0 ||
      bounds.max_in_flight == 0)
    return std::unexpected(
        error(BatchErrorKind::Limit, "setup", "all resource bounds must be nonzero"));
  auto gpu = cell.get();
  if (!gpu) return std::unexpected(error(BatchErrorKind::Execution, "setup", gpu.error().display()));
  if (auto failure = device_failure(**gpu))
    return std::unexpected(error(
        BatchErrorKind::Execution, "setup",
        common::format("GPU device unavailable during {}: {}", "GPU batch setup", *failure)));
  return GpuBatchExecutor(bounds, *gpu,
                          std::make_shared<Usage>(bounds.gpu_bytes, bounds.host_bytes));
}

BatchResult<std::uint64_t> GpuBatchExecutor::submit_with_metadata(const Image& image,
                                                                  InputKey key,
                                                                  std::uint64_t metadata_bytes) {
  using K = BatchErrorKind;
  constexpr std::string_view STAGE = "admission";
  if (closed_) return std::unexpected(error(K::State, STAGE, "executor is closed", {}, key));
  if (!next_id_) return std::unexpected(error(K::Limit, STAGE, "job ID exhausted", {}, key));
  const std::uint64_t id = *next_id_;
  next_id_ = id == std::numeric_limits<std::uint64_t>::max() ? std::nullopt
                                                              : std::optional(id + 1);
  auto fail_job = [&](K kind, std::string message) {
    return std::unexpected(error(kind, STAGE, std::move(message), id, key));
  };
  if (auto failure = device_failure(*gpu_))
    return fail_job(K::Execution, common::format("GPU device unavailable during {}: {}",
                                                 "GPU batch admission", *failure));
  const std::uint64_t key_cost = key_host_cost(key);
  if (key_cost > bounds_.host_bytes) return fail_job(K::Limit, "input key exceeds host budget");

  GraphBounds graph_bounds;
  auto plan = plan_graph_inner(image, gpu_->device().limits(), 0, graph_bounds);
  if (!plan) return fail_job(K::Unsupported, plan.error().display());

  auto metadata = common::checked_add(plan->metadata_bytes, metadata_bytes);
  if (!metadata) return fail_job(K::Limit, "metadata byte count overflow");
  plan->metadata_bytes = *metadata;
  // The plan's host bytes already hold the image's metadata estimate once,
  // so only the caller's extra and the key are added here.
  auto host_need = common::checked_add(plan->host_bytes, metadata_bytes);
  if (host_need) host_need = common::checked_add(*host_need, key_cost);
  if (!host_need) return fail_job(K::Limit, "host budget arithmetic overflow");
  const std::uint64_t gpu_need = plan->gpu_bytes;
  if (gpu_need > bounds_.gpu_bytes || *host_need > bounds_.host_bytes)
    return fail_job(K::Limit,
                    common::format("job needs {} GPU and {} host bytes; configured caps are {} and {}",
                                   gpu_need, *host_need, bounds_.gpu_bytes, bounds_.host_bytes));

  auto credit = Credit::reserve(ledger_, gpu_need, *host_need, live_jobs_ < bounds_.max_jobs);
  if (!credit)
    return fail_job(K::QueueFull, "live work or returned GPU leases fill the resource budget");

  Job job{.id = id,
          .key = std::move(key),
          .plan = std::move(*plan),
          .credit = std::move(*credit)};
  job.output_mode = job.plan.output_mode;
  job.output_width = job.plan.output_width;
  job.output_height = job.plan.output_height;
  job.terminal_bytes = std::uint64_t{job.output_width} * job.output_height *
                       native_channels(job.output_mode).value_or(0);
  job.capacity_bytes = 4 * std::uint64_t{job.plan.largest_pixels};
  job.metadata_bytes = job.plan.metadata_bytes;
  queued_.push_back(std::move(job));
  live_jobs_ += 1;
  return id;
}

BatchResult<void> GpuBatchExecutor::set_resident_output(bool resident) {
  if (live_jobs_ != 0)
    return std::unexpected(error(BatchErrorKind::State, "driver",
                                 "drain existing work before changing output policy"));
  resident_output_ = resident;
  return {};
}

ExecutorStats GpuBatchExecutor::stats() {
  const LedgerValues v = ledger_->values();
  return {{{"gpu_bytes", v.gpu_in_use},
           {"host_bytes", v.host_in_use},
           {"live_jobs", live_jobs_},
           {"in_flight", in_flight_},
           {"submitted_jobs", submitted_jobs_},
           {"submissions", submissions_},
           {"dispatches", dispatches_},
           {"upload_bytes", upload_bytes_},
           {"readback_bytes", readback_bytes_},
           {"largest_submission", largest_submission_}}};
}

void GpuBatchExecutor::close() {
  queued_.clear();
  live_jobs_ = 0;
  closed_ = true;
}

}  // namespace quarne::compute::pool_gpu::stream
