// The streaming executor: images are submitted one at a time, each with its
// pending chain; admission plans the chain, refuses what cannot run exactly
// on the GPU and reserves the job's GPU and host bytes on the shared ledger.
// Used by one thread at a time (the binding holds it exclusively).
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/stream/batch_error.h"
#include "quarne/compute/pool_gpu/stream/ledger.h"
#include "quarne/compute/pool_gpu/stream/planner.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_gpu::stream {

struct ExecutorBounds {
  bool queue = true;
  std::uint64_t gpu_bytes = 536'870'912;
  std::uint64_t host_bytes = 268'435'456;
  std::uint64_t max_jobs = 64;
  std::uint64_t max_in_flight = 2;
};

// One admitted image: its plan, key, id and reservation.
struct Job {
  std::uint64_t id = 0;
  InputKey key;
  Plan plan;
  Credit credit;
  std::string output_mode;
  std::uint64_t terminal_bytes = 0;  // width × height × channels of the output
  std::uint64_t capacity_bytes = 0;  // 4 × the graph's largest pixel count
  std::uint64_t metadata_bytes = 0;  // the image's estimate plus the caller's extra
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
};

inline constexpr std::size_t STAT_COUNT = 10;
using ExecutorStats = std::array<std::pair<std::string_view, std::uint64_t>, STAT_COUNT>;

template <class T>
using BatchResult = std::expected<T, BatchError>;

class GpuBatchExecutor {
 public:
  // Checks the bounds, then the process's device (`cell`).
  static BatchResult<GpuBatchExecutor> create(const ExecutorBounds& bounds,
                                              GpuCell& cell = gpu_cell());

  GpuBatchExecutor(GpuBatchExecutor&&) noexcept = default;
  GpuBatchExecutor& operator=(GpuBatchExecutor&&) noexcept = default;

  BatchResult<std::uint64_t> submit_with_metadata(const Image& image, InputKey key,
                                                  std::uint64_t metadata_bytes = 0);
  BatchResult<void> set_resident_output(bool resident);
  ExecutorStats stats();
  // Cancels queued work, gives every reservation back and refuses later
  // submissions. Never fails; a second call does nothing.
  void close();

  bool closed() const { return closed_; }
  bool resident_output() const { return resident_output_; }
  const UsageHandle& ledger() const { return ledger_; }
  const std::deque<Job>& queued() const { return queued_; }

 private:
  GpuBatchExecutor(const ExecutorBounds& bounds, GpuInner* gpu, UsageHandle ledger)
      : bounds_(bounds), gpu_(gpu), ledger_(std::move(ledger)) {}

  ExecutorBounds bounds_;
  GpuInner* gpu_ = nullptr;
  UsageHandle ledger_;
  std::optional<std::uint64_t> next_id_ = 0;
  std::deque<Job> queued_;
  std::uint64_t live_jobs_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t submitted_jobs_ = 0;
  std::uint64_t submissions_ = 0;
  std::uint64_t dispatches_ = 0;
  std::uint64_t upload_bytes_ = 0;
  std::uint64_t readback_bytes_ = 0;
  std::uint64_t largest_submission_ = 0;
  bool resident_output_ = false;
  bool closed_ = false;
};

}  // namespace quarne::compute::pool_gpu::stream
