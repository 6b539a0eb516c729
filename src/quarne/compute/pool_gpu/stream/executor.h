// The streaming executor: images are submitted one at a time, each with its
// pending chain; admission plans the chain, refuses what cannot run exactly
// on the GPU and reserves the job's GPU and host bytes on the shared ledger.
// Used by one thread at a time (the binding holds it exclusively).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/stream/batch_error.h"
#include "quarne/compute/pool_gpu/stream/ledger.h"
#include "quarne/compute/pool_gpu/stream/planner.h"
#include "quarne/compute/pool_gpu/stream/stage_encoders.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_gpu::stream {

struct ExecutorBounds {
  bool queue = true;
  std::uint64_t gpu_bytes = 536'870'912;
  std::uint64_t host_bytes = 268'435'456;
  std::uint64_t max_jobs = 64;
  std::uint64_t max_in_flight = 2;
};

// What a result carries of its source: the root's header record, the
// chain's EXIF bytes and the submitted image's file format.
struct GpuResultMetadata {
  std::optional<kestrine::ImageInfo> info;
  std::optional<Bytes> exif;
  std::optional<kestrine::ImageFormat> format;
};

// One admitted image: its plan, key, id and reservation, and its graph
// recorded into commands that wait for their flight.
struct Job {
  std::uint64_t id = 0;
  InputKey key;
  Plan plan;
  Credit credit;
  Mode output_mode = Mode::L;
  std::uint64_t terminal_bytes = 0;  // width × height × channels of the output
  std::uint64_t capacity_bytes = 0;  // 4 × the graph's largest pixel count
  std::uint64_t metadata_bytes = 0;  // the image's estimate plus the caller's extra
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  GpuResultMetadata metadata{};
  std::unique_ptr<GpuCommandEncoder> commands{};  // until submitted
  std::shared_ptr<GpuBuffer> terminal{};        // the buffer the output ends in
  StageKeep keep{};                             // what the commands use
  std::uint64_t dispatches = 0;
  std::uint64_t upload_bytes = 0;
};

// The mapped buffer of one flight, shared by the flight and by the finished
// jobs whose bytes it holds; dropping the last holder returns its credit.
struct FlightBuffer {
  BufferPtr buffer;
  Credit credit;
  std::uint64_t size = 0;
  std::atomic<bool> mapped{false};
};

// Set by the mapping callback, which may run on any thread polling the
// device: the failure text (if any) first, `done` last.
struct FlightSignal {
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::optional<std::string> failure;
};

// One queue submission: the jobs' commands and the copies after them.
struct Flight {
  std::vector<Job> jobs;
  std::vector<std::uint64_t> offsets;  // of each job's bytes in the readback buffer
  std::uint64_t submitted_ns = 0;
  std::shared_ptr<FlightSignal> signal;
  std::shared_ptr<FlightBuffer> buffer;
  std::shared_ptr<FlightBuffer> readback;  // host results only
};

// A retired job, or one the device could not take (it ran work whose wait
// ran out): then `without_device` holds why, as an error naming the job.
// Handed out, such a copy-back job is computed on the host, and a resident
// one is declined with that error.
struct FinishedJob {
  Job job;
  std::shared_ptr<FlightBuffer> readback;
  std::uint64_t offset = 0;
  std::optional<BatchError> without_device;
};

// A result kept on the GPU: its terminal buffer and its lease on the ledger
// live as long as the record, also after the executor is gone.
class ResidentImage {
 public:
  ResidentImage(GpuInner& gpu, Job job, Credit lease);
  Result<Image> download();
  Mode mode() const { return mode_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  GpuInner* gpu_;
  Mode mode_;
  GpuResultMetadata metadata_;
  std::shared_ptr<GpuBuffer> terminal_;
  Credit lease_;
  std::uint64_t bytes_;
  std::uint32_t width_, height_;
  std::mutex downloads_;
};

struct BatchOutput {
  std::uint64_t id = 0;
  InputKey key;
  std::variant<std::shared_ptr<ResidentImage>, Image> payload;
};

// A result's bytes as an image of the mode ("L", "LA", "RGB", or a
// four-channel mode over 4-byte storage) carrying the metadata.
Result<Image> native_image(const GpuResultMetadata& metadata, std::uint32_t width,
                           std::uint32_t height, Mode mode,
                           std::vector<std::uint8_t> bytes);

inline constexpr std::size_t STAT_COUNT = 10;
using ExecutorStats = std::array<std::pair<std::string_view, std::uint64_t>, STAT_COUNT>;

template <class T>
using BatchResult = std::expected<T, BatchError>;

// A finished job kept on the GPU as its result: the lease split off its
// reservation (at most what that holds) and its terminal buffer. A job that
// lost its buffer is an Execution error at "materialization".
BatchResult<BatchOutput> resident_result(GpuInner& gpu, Job job);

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
  // The next finished result in retirement order; none when closed or when
  // nothing is live. Every error closes the executor.
  BatchResult<std::optional<BatchOutput>> next_result();
  ExecutorStats stats();
  // Cancels queued work, gives every reservation back and refuses later
  // submissions. Never fails; a second call does nothing.
  void close();

  bool closed() const { return closed_; }
  bool resident_output() const { return resident_output_; }
  const UsageHandle& ledger() const { return ledger_; }
  const std::deque<Job>& queued() const { return queued_; }
  // Jobs a flight takes at most: max_jobs / max_in_flight rounded up.
  std::uint64_t flight_job_limit() const;

  // ---- flights (used by next_result, synchronous submit and close)
  BatchResult<void> dispatch();
  BatchResult<void> retire_completed();
  // Until the job (or, without one, any job) is finished or nothing is in
  // flight. A flight whose wait runs out (the device's wait limit) expires
  // as a mapping wait does, and its jobs are answered without the device.
  BatchResult<void> wait_for_result(std::optional<std::uint64_t> job_id);

 private:
  GpuBatchExecutor(const ExecutorBounds& bounds, GpuInner* gpu, UsageHandle ledger)
      : bounds_(bounds), gpu_(gpu), ledger_(std::move(ledger)) {}

  ExecutorBounds bounds_;
  GpuInner* gpu_ = nullptr;
  UsageHandle ledger_;
  std::optional<std::uint64_t> next_id_ = 0;
  Result<Job> compile(Job job);
  void drop_flights();
  // Files the jobs as finished without the device, for `why`: a copy-back
  // job is computed on the host when handed out, a resident one declined.
  void answer_without_device(std::vector<Job> jobs, std::string_view stage, std::string why);

  std::deque<Job> queued_;
  std::deque<Flight> flights_;
  std::deque<FinishedJob> finished_;
  std::uint64_t live_jobs_ = 0;
  std::uint64_t submitted_jobs_ = 0;
  std::uint64_t submissions_ = 0;
  std::uint64_t dispatches_ = 0;
  std::uint64_t upload_bytes_ = 0;
  std::uint64_t readback_bytes_ = 0;
  std::uint64_t largest_submission_ = 0;
  bool resident_output_ = false;
  bool closed_ = false;
  // The flights and fences: each waits for the one before as this
  // executor's own work. Each of its calls (submit, next_result, close)
  // is a call of its own to the device.
  SubmissionChain chain_;
};

}  // namespace quarne::compute::pool_gpu::stream
