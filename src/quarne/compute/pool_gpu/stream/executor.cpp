/*
 * Streams single images through GPU graphs: a submission is planned, charged to the GPU and host
 * budgets and encoded at once, then moves as a Job from queued_ into a Flight and on to finished_,
 * from which next_result takes it. The credit reserved at admission travels with the job and is
 * split or shrunk as its buffers go. Flights are sent and retired inside the caller's own submit,
 * next_result or close. A job the busy device declines is answered by the host or, under the
 * resident policy, with an error; most other failures past admission close the executor.
 */
#include "quarne/compute/pool_gpu/stream/executor.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <limits>

#include "common/checked.h"
#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/device_activity.h"
#include "quarne/compute/pool_gpu/exit_gate.h"
#include "quarne/compute/pool_gpu/stream/graph_encoder.h"
#include "quarne/compute/pool_gpu/throughput.h"
#include "quarne/image/open.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_gpu::stream {

namespace {

// Without a job_id the error belongs to the call or the executor as a whole.
BatchError error(BatchErrorKind kind, std::string_view stage, std::string message,
                 std::optional<std::uint64_t> job_id = std::nullopt, InputKey key = {}) {
  return BatchError{job_id, std::move(message), std::move(key), std::string(stage), kind};
}

// The executor's calls are device work the exit waits for; once the device
// is closed, it starts no more.
BatchError closed_for_exit(std::string_view stage) {
  return error(BatchErrorKind::Execution, stage, DEVICE_CLOSED_FOR_EXIT);
}

// Asking has a side effect: when the device has failed, its resource pools are invalidated too.
std::optional<std::string> device_failure(GpuInner& gpu) {
  auto detail = gpu.failure_detail();
  if (detail) gpu.invalidate_resource_pools();
  return detail;
}

// One millisecond between the polls of wait_for_result.
constexpr std::uint64_t POLL_INTERVAL_NS = 1'000'000;
// Work items a flight of several jobs may add up to, so that one submission
// finishes well inside the completion timeout even on a software device.
constexpr std::uint64_t FLIGHT_MAX_WORK_ITEMS = 67'108'864;
// WebGPU lets a MAP_READ buffer be combined with COPY_DST alone, so a shader cannot write it and
// each result has to be copied into it.
constexpr std::uint32_t READBACK_USAGE = USAGE_MAP_READ | USAGE_COPY_DST;

// A broken accounting invariant, reported as an internal error of the job
// instead of ending the process.
std::string broken(std::string_view what) { return ZudError::internal(std::string(what)).display(); }

// Size of a result's slot in the flight buffer. Zero still takes 8, so two slots never share an
// offset: 0 gives 8, 5 gives 8, 300 gives 304.
std::uint64_t align8(std::uint64_t n) { return n == 0 ? 8 : (n + 7) / 8 * 8; }
// Buffer copies need sizes in multiples of four: 15 gives 16. The result never exceeds align8 of
// the same size, so a copy stays within its slot.
std::uint64_t align4(std::uint64_t n) { return n == 0 ? 4 : (n + 3) / 4 * 4; }

// What a result kept on the GPU holds of its job's reservation: its working
// capacity and readback slot on the GPU, two slots and the metadata on the host.
std::pair<std::uint64_t, std::uint64_t> resident_share(const Job& job) {
  // For a 10×10 RGB result, 300 bytes, the slot is 304; with 400 bytes of working capacity the GPU
  // share is 704 and the host share 608 plus the metadata.
  const std::uint64_t slot = align8(job.terminal_bytes);
  return {common::saturating_add(job.capacity_bytes, slot),
          common::saturating_add(common::saturating_add(slot, slot), job.metadata_bytes)};
}

// Waits for the queue, so that the queue writes a failed compilation left
// behind have been carried out. A failed device carries out nothing more,
// and one busy with work whose wait ran out is not queued behind.
void failed_compile_fence(GpuInner& gpu, SubmissionChain& chain) {
  // The outcome of the wait is dropped, because the caller already has the compilation's own error
  // to report.
  if (!gpu.failure_detail()) (void)gpu.wait_for_queue("GPU readback", nullptr, &chain);
}

// Whether the door turned a submission away for good: a device that failed
// or closed for the exit ends the executor, while one still busy with work
// whose wait ran out leaves the jobs to be answered without it.
bool ends_the_executor(GpuInner& gpu) { return gpu.failure_detail() || gpu_closed_for_exit(); }

// Asks for the read mapping of the flight's buffer; the callback marks the
// outcome and sets `done` last. It holds the buffer weakly: a request the
// layer never answers must not keep the buffer and its credit alive.
void request_flight_mapping(GpuDevice& device, const std::shared_ptr<FlightBuffer>& buffer,
                            const std::shared_ptr<FlightSignal>& signal) {
  std::weak_ptr<FlightBuffer> weak = buffer;
  device.map_async(*buffer->buffer, MapMode::Read, buffer->size,
                   [weak, signal](std::optional<std::string> error) {
                     if (error) {
                       std::lock_guard lock(signal->mutex);
                       // Written before done is set and under the mutex that retire_completed
                       // takes to read it.
                       signal->failure = "Error occurred when trying to async map a buffer";
                     } else if (auto held = weak.lock()) {
                       held->mapped.store(true, std::memory_order_release);
                     }
                     // Set on each path, even when the buffer is already gone. The release store
                     // pairs with the acquiring load in retire_completed, which then sees the
                     // failure or the mapped flag written above.
                     signal->done.store(true, std::memory_order_release);
                   });
}

// The result's image carries its source's header record, EXIF bytes and
// file format.
Image with_metadata(Image image, const GpuResultMetadata& metadata) {
  // An image that holds no loaded data passes through unchanged.
  if (auto* loaded = std::get_if<LoadedData>(&image.variant_mut())) {
    loaded->info = metadata.info;
    loaded->exif = metadata.exif;
    loaded->format = metadata.format;
  }
  return image;
}

// A job's result computed on the host from the image it was given.
Result<Image> host_result(const Job& job) {
  auto pixels = job.plan.image->materialized_shared();
  if (!pixels) return fail(pixels.error());
  // The mode is the one the plan settled on, so this answer carries the same mode as one read back
  // from the device.
  return with_metadata(Image::from_shared_dynamic(std::move(*pixels), job.output_mode),
                       job.metadata);
}

}  // namespace

BatchResult<GpuBatchExecutor> GpuBatchExecutor::create(const ExecutorBounds& bounds,
                                                       GpuCell& cell) {
  // A zero max_in_flight would also divide by zero in flight_job_limit.
  if (bounds.gpu_bytes == 0 || bounds.host_bytes == 0 || bounds.max_jobs == 0 ||
      bounds.max_in_flight == 0)
    return std::unexpected(
        error(BatchErrorKind::Limit, "setup", "all resource bounds must be nonzero"));
  const DeviceWork work(DeviceWorkKind::UntilDeviceCloses);
  if (!work) return std::unexpected(closed_for_exit("setup"));
  auto gpu = cell.get();
  if (!gpu) return std::unexpected(error(BatchErrorKind::Execution, "setup", gpu.error().display()));
  if (auto failure = device_failure(**gpu))
    return std::unexpected(error(
        BatchErrorKind::Execution, "setup",
        common::format("GPU device unavailable during {}: {}", "GPU batch setup", *failure)));
  // The ledger is shared because credits drawn from it can leave the executor, as the lease inside
  // a ResidentImage does.
  return GpuBatchExecutor(bounds, *gpu,
                          std::make_shared<Usage>(bounds.gpu_bytes, bounds.host_bytes));
}

// Admits one image or refuses it. The checks run from cheap to costly, and the credit is reserved
// only after the plan has given the sizes, so a refusal before that point leaves the ledger
// untouched. The caller's metadata_bytes count as host bytes on top of the plan's own.
BatchResult<std::uint64_t> GpuBatchExecutor::submit_with_metadata(const Image& image,
                                                                  InputKey key,
                                                                  std::uint64_t metadata_bytes) {
  using K = BatchErrorKind;
  constexpr std::string_view STAGE = "admission";
  if (closed_) return std::unexpected(error(K::State, STAGE, "executor is closed", {}, key));
  const GpuCall call;
  const DeviceWork work(DeviceWorkKind::UntilDeviceCloses);
  if (!work) return std::unexpected(closed_for_exit(STAGE));
  if (!next_id_) return std::unexpected(error(K::Limit, STAGE, "job ID exhausted", {}, key));
  const std::uint64_t id = *next_id_;
  // The ID is used up before the remaining checks, so that a refusal can name it, and it is not
  // given out again. The largest value is still issued once; after it next_id_ is empty and
  // further submissions fail.
  next_id_ = id == std::numeric_limits<std::uint64_t>::max() ? std::nullopt
                                                              : std::optional(id + 1);
  auto fail_job = [&](K kind, std::string message) {
    return std::unexpected(error(kind, STAGE, std::move(message), id, key));
  };
  if (auto failure = device_failure(*gpu_))
    return fail_job(K::Execution, common::format("GPU device unavailable during {}: {}",
                                                 "GPU batch admission", *failure));
  // A job would queue behind work whose wait ran out: the caller takes it
  // to the host, as a pipeline batch would be.
  if (gpu_->busy_with_expired_work())
    return fail_job(K::Limit, std::string(GPU_BUSY_WITH_EXPIRED_WORK));
  const std::uint64_t key_cost = key_host_cost(key);
  // Tested alone first, so that an oversized key is refused before any graph is planned.
  if (key_cost > bounds_.host_bytes) return fail_job(K::Limit, "input key exceeds host budget");

  GraphBounds graph_bounds;
  auto plan = plan_graph_inner(image, gpu_->device().limits(), 0, graph_bounds);
  if (!plan) return fail_job(K::Unsupported, plan.error().display());

  auto metadata = common::checked_add(plan->metadata_bytes, metadata_bytes);
  if (!metadata) return fail_job(K::Limit, "metadata byte count overflow");
  // The caller's extra joins the job's metadata, so it stays charged when retire_completed shrinks
  // the credit to what the result still needs.
  plan->metadata_bytes = *metadata;
  // The plan's host bytes already hold the image's metadata estimate once,
  // so only the caller's extra and the key are added here.
  auto host_need = common::checked_add(plan->host_bytes, metadata_bytes);
  if (host_need) host_need = common::checked_add(*host_need, key_cost);
  if (!host_need) return fail_job(K::Limit, "host budget arithmetic overflow");
  const std::uint64_t gpu_need = plan->gpu_bytes;
  // A job too large for even an empty budget gets Limit, since waiting cannot help it.
  if (gpu_need > bounds_.gpu_bytes || *host_need > bounds_.host_bytes)
    return fail_job(K::Limit,
                    common::format("job needs {} GPU and {} host bytes; configured caps are {} and {}",
                                   gpu_need, *host_need, bounds_.gpu_bytes, bounds_.host_bytes));

  // QueueFull, unlike Limit above, speaks of the present load: taking results or letting go of
  // resident images can make room for the same job later.
  auto credit = Credit::reserve(ledger_, gpu_need, *host_need, live_jobs_ < bounds_.max_jobs);
  if (!credit)
    return fail_job(K::QueueFull, "live work or returned GPU leases fill the resource budget");

  Job job{.id = id,
          .key = key,
          .plan = std::move(*plan),
          .credit = std::move(*credit)};
  // Read from job.plan, since plan itself has just been moved from.
  job.output_mode = job.plan.output_mode;
  job.output_width = job.plan.output_width;
  job.output_height = job.plan.output_height;
  // Four bytes for each pixel of the plan's largest pixel count, widened to 64 bits before the
  // product: 500,000 pixels give 2,000,000 bytes.
  job.capacity_bytes = 4 * std::uint64_t{job.plan.largest_pixels};
  job.metadata_bytes = job.plan.metadata_bytes;
  // compile owns the job from here. On failure the job and its credit end there, after the fence,
  // and live_jobs_ has not been raised yet, so there is nothing to undo.
  auto compiled = compile(std::move(job));
  if (!compiled) {
    submissions_ += 1;  // the failure fence
    return fail_job(K::Execution, compiled.error().display());
  }
  queued_.push_back(std::move(*compiled));
  live_jobs_ += 1;
  // Without queueing, the job runs to its end before the call returns and its result waits in
  // finished_ for next_result. An error here closes the whole executor, not just this job.
  if (!bounds_.queue) {
    if (auto r = wait_for_result(id); !r) {
      close();
      return std::unexpected(r.error());
    }
  }
  return id;
}

BatchResult<void> GpuBatchExecutor::set_resident_output(bool resident) {
  // dispatch reads the flag when it builds a flight and next_result reads it when it answers a
  // declined job, so a change in between would treat one job by both policies.
  if (live_jobs_ != 0)
    return std::unexpected(error(BatchErrorKind::State, "driver",
                                 "drain existing work before changing output policy"));
  resident_output_ = resident;
  return {};
}

ExecutorStats GpuBatchExecutor::stats() {
  // The ledger's figures still include the leases of resident images already handed out, which
  // live_jobs no longer counts.
  const LedgerValues v = ledger_->values();
  return {{{"gpu_bytes", v.gpu_in_use},
           {"host_bytes", v.host_in_use},
           {"live_jobs", live_jobs_},
           {"in_flight", flights_.size()},
           {"submitted_jobs", submitted_jobs_},
           {"submissions", submissions_},
           {"dispatches", dispatches_},
           {"upload_bytes", upload_bytes_},
           {"readback_bytes", readback_bytes_},
           {"largest_submission", largest_submission_}}};
}

// Records the job's graph into an encoder of its own without submitting it; dispatch later sends
// it together with its neighbours. Each failure has to return through fenced, while the job still
// holds its credit and buffers.
Result<Job> GpuBatchExecutor::compile(Job job) {
  GpuDevice& device = gpu_->device();
  // Whatever the encoding queued is carried out before the credit goes back.
  auto fenced = [&](ZudError e) -> Result<Job> {
    failed_compile_fence(*gpu_, chain_);
    return fail(std::move(e));
  };
  auto encoder = device.create_command_encoder("gpu_stream_graph");
  if (!encoder) return fenced(ZudError::value("GPU command encoder creation failed"));
  // What encode_graph leaves in job.keep stays with the job until its flight has completed or its
  // commands are dropped.
  auto graph = encode_graph(job.plan, *gpu_, *encoder, job.keep);
  if (!graph) return fenced(graph.error());
  const auto channels = native_channels(job.output_mode);
  if (!channels)
    return fenced(ZudError::internal(
        common::format("GPU plan has no native channel layout for {}",
                       mode_text(job.output_mode))));
  // The checked product of width, height and channels, without padding: 640×480 RGB gives 921,600
  // bytes.
  auto dims = CheckedDims::create(job.output_width, job.output_height, *channels);
  if (!dims) return fenced(dims.error());
  job.terminal_bytes = dims->byte_len;
  // The padded slot is counted here because dispatch later splits it out of this same reservation
  // for the readback buffer.
  const auto need = common::checked_add(graph->generated_bytes, align8(job.terminal_bytes));
  if (!need || *need > job.plan.gpu_bytes)
    return fenced(ZudError::value("GPU generated resources exceed admission reservation"));
  const Image& submitted = *job.plan.image;
  job.metadata.info = image::image_info(submitted);
  if (Bytes exif = image::getexif(submitted); !exif.empty()) job.metadata.exif = std::move(exif);
  job.metadata.format = submitted.format();
  // dispatch relies on a queued job having both its commands and its terminal buffer, and they are
  // set only once nothing can fail any more.
  job.commands = std::move(encoder);
  job.terminal = std::move(graph->output);
  job.dispatches = graph->dispatches;
  job.upload_bytes = graph->upload_bytes;
  return job;
}

// The jobs one flight may carry: max_jobs over max_in_flight, rounded up. Ten jobs over four
// flights give 2 and a remainder, so 3. Testing the remainder avoids the sum that a rounding
// addition would need, which could overflow.
std::uint64_t GpuBatchExecutor::flight_job_limit() const {
  return bounds_.max_jobs / bounds_.max_in_flight +
         (bounds_.max_jobs % bounds_.max_in_flight != 0 ? 1 : 0);
}

// Sends queued jobs in admission order until the flight places are full or the queue is empty.
// Success does not mean that everything was sent: after a declined submission its jobs are in
// finished_ and the rest are still queued.
BatchResult<void> GpuBatchExecutor::dispatch() {
  GpuDevice& device = gpu_->device();
  const std::uint64_t max_buffer = device.limits().max_buffer_size;
  const std::uint64_t limit = flight_job_limit();
  while (!queued_.empty() && flights_.size() < bounds_.max_in_flight) {
    const Job& head = queued_.front();
    if (align8(head.terminal_bytes) > max_buffer)
      return std::unexpected(error(BatchErrorKind::Limit, "dispatch",
                                   "terminal arena exceeds device buffer limit", head.id,
                                   head.key));
    // The head is taken whatever its work and operations; the limits below only decide how many
    // neighbours join it.
    std::size_t n = 1;
    std::uint64_t bytes = align8(head.terminal_bytes);
    std::uint64_t work = head.plan.work_items;
    std::uint64_t operations = head.plan.operations;
    // Three jobs of 30,000,000 work items each, where the other limits leave room, go as two
    // flights: the second brings the sum to 60,000,000, the third would pass 67,108,864.
    if (bounds_.queue && limit >= 2) {
      while (n < queued_.size() && n < limit) {
        const Job& next = queued_[n];
        const auto b = common::checked_add(bytes, align8(next.terminal_bytes));
        const auto w = common::checked_add(work, next.plan.work_items);
        const std::uint64_t o = common::saturating_add(operations, next.plan.operations);
        // The first job that does not fit, or whose sum overflows, ends the group. None is skipped
        // over, which keeps the jobs in order.
        if (!b || *b > max_buffer || !w || *w > STREAM_MAX_WORK_ITEMS ||
            *w > FLIGHT_MAX_WORK_ITEMS || o > STREAM_MAX_OPERATIONS)
          break;
        bytes = *b;
        work = *w;
        operations = o;
        ++n;
      }
    }

    // head refers into queued_ and is gone after the first pop, so from here on the jobs are read
    // from flight.jobs.
    Flight flight;
    std::vector<std::unique_ptr<GpuCommandEncoder>> commands;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < n; ++i) {
      Job job = std::move(queued_.front());
      queued_.pop_front();
      flight.offsets.push_back(offset);
      // Results of 300, 5 and 16 bytes start at 0, 304 and 312 and end at 328, the total summed in
      // bytes above.
      offset += align8(job.terminal_bytes);
      if (!job.commands || !job.terminal)
        return std::unexpected(error(BatchErrorKind::Execution, "dispatch",
                                     broken("unsubmitted job owns its command buffer"), job.id, job.key));
      commands.push_back(std::move(job.commands));
      dispatches_ = common::saturating_add(dispatches_, job.dispatches);
      upload_bytes_ = common::saturating_add(upload_bytes_, job.upload_bytes);
      flight.jobs.push_back(std::move(job));
    }
    auto buffer = std::make_shared<FlightBuffer>();
    const Job& first = flight.jobs.front();
    std::unique_ptr<GpuCommandEncoder> copies;
    // A resident result stays in its terminal buffer. The four bytes copied from the first job are
    // never read: mapping their buffer only tells when the flight has finished. The 8 bytes of
    // credit come from that first job, and readback stays null, which is how next_result knows a
    // resident result.
    if (resident_output_) {
      buffer->credit = flight.jobs.front().credit.split(8, 8);
      buffer->size = 8;
      buffer->buffer = device.create_buffer("gpu_readback_staging", 8, READBACK_USAGE);
      copies = device.create_command_encoder("gpu_stream_resident_fence");
      if (buffer->buffer && copies)
        copies->copy_buffer_to_buffer(*first.terminal, 0, *buffer->buffer, 0, 4);
    } else {
      buffer->size = bytes;
      for (Job& job : flight.jobs) {
        const std::uint64_t slot = align8(job.terminal_bytes);
        // The slot's bytes, on the GPU and on the host, move from the job's credit to the
        // buffer's. They stay charged as long as any result of the flight holds the buffer, even
        // after other jobs have gone.
        buffer->credit.absorb(job.credit.split(slot, slot));
        readback_bytes_ = common::saturating_add(readback_bytes_, job.terminal_bytes);
      }
      buffer->buffer = device.create_buffer("gpu_readback_staging", bytes, READBACK_USAGE);
      copies = device.create_command_encoder("gpu_stream_terminal_copies");
      if (buffer->buffer && copies)
        for (std::size_t i = 0; i < n; ++i)
          copies->copy_buffer_to_buffer(*flight.jobs[i].terminal, 0, *buffer->buffer,
                                        flight.offsets[i], align4(flight.jobs[i].terminal_bytes));
      flight.readback = buffer;
    }
    if (!buffer->buffer || !copies)
      return std::unexpected(error(BatchErrorKind::Execution, "dispatch",
                                   "GPU readback buffer creation failed", first.id, first.key));
    // The copies come last, after the graphs that write the terminal buffers they read.
    commands.push_back(std::move(copies));
    // A resident job has no host answer to fall back on, so it waits for a busy device; a readback
    // job can be computed on the host and is declined instead.
    const DoorCall call{resident_output_ ? WhenBusy::Wait : WhenBusy::Decline, &chain_};
    if (auto r = gpu_->submit("GPU stream submission", std::move(commands), call); !r) {
      if (ends_the_executor(*gpu_))
        return std::unexpected(
            error(BatchErrorKind::Execution, "dispatch", r.error().display(), first.id, first.key));
      // The rest stay queued for the next call.
      answer_without_device(std::move(flight.jobs), "dispatch", r.error().display());
      return {};
    }
    flight.signal = std::make_shared<FlightSignal>();
    flight.buffer = buffer;
    // Asked only after the submission: a buffer with a pending mapping may not be used by
    // submitted commands, and the mapping then completes after the copies into it.
    request_flight_mapping(device, buffer, flight.signal);
    // The start of the time limit that wait_for_result applies to the oldest flight.
    flight.submitted_ns = gpu_->clock().now_ns();
    submitted_jobs_ += n;
    submissions_ += 1;
    largest_submission_ = std::max<std::uint64_t>(largest_submission_, n);
    flights_.push_back(std::move(flight));
  }
  return {};
}

// Polls the device once, without waiting, and moves the jobs of completed flights to finished_. It
// stops at the first failed flight, and its callers then close the executor or drop what is left.
BatchResult<void> GpuBatchExecutor::retire_completed() {
  if (auto r = gpu_->poll_device("GPU streaming completion"); !r)
    return std::unexpected(error(BatchErrorKind::Execution, "completion", r.error().display()));
  for (auto it = flights_.begin(); it != flights_.end();) {
    if (!it->signal->done.load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    // Taken out of the list before its outcome is read, so that a failed flight is not met again
    // by a later call.
    Flight flight = std::move(*it);
    it = flights_.erase(it);
    std::optional<std::string> failure;
    {
      std::lock_guard lock(flight.signal->mutex);
      failure = std::exchange(flight.signal->failure, std::nullopt);
    }
    if (failure) {
      // These jobs never reach finished_, so next_result will not count them down. The minimum
      // keeps the unsigned count from wrapping.
      live_jobs_ -= std::min<std::uint64_t>(live_jobs_, flight.jobs.size());
      gpu_->mark_failed(common::format("GPU stream completion failed: {}", *failure));
      gpu_->device().destroy();
      if (flight.jobs.empty())
        return std::unexpected(error(BatchErrorKind::Execution, "completion", *failure));
      // One error stands for the whole flight and names its first job.
      const Job& first = flight.jobs.front();
      return std::unexpected(
          error(BatchErrorKind::Execution, "completion", *failure, first.id, first.key));
    }
    for (std::size_t i = 0; i < flight.jobs.size(); ++i) {
      Job& job = flight.jobs[i];
      // The commands have run, so what was kept alive for them can go.
      job.keep = StageKeep{};
      if (flight.readback) {
        // The bytes now lie in the flight buffer, whose credit covers the slot. The job keeps no
        // GPU share, and on the host only the copy next_result will make and the metadata.
        job.terminal.reset();
        job.credit.shrink_to(0, common::saturating_add(job.terminal_bytes, job.metadata_bytes));
      } else {
        // Here the terminal buffer is the result, so it stays and so does its share of the credit.
        const auto [gpu_share, host_share] = resident_share(job);
        job.credit.shrink_to(gpu_share, host_share);
      }
      // The results of one flight share its buffer, each with the offset of its own slot.
      finished_.push_back(
          FinishedJob{std::move(job), flight.readback, flight.offsets[i], std::nullopt});
    }
  }
  return {};
}

// Drives the executor until the given job, or any job when none is given, is in finished_. It also
// returns success when nothing is left in flight, so a caller has to look into finished_ itself.
BatchResult<void> GpuBatchExecutor::wait_for_result(std::optional<std::uint64_t> job_id) {
  const WaitClock& clock = gpu_->clock();
  for (;;) {
    if (auto r = retire_completed(); !r) return r;
    const bool found =
        job_id ? std::any_of(finished_.begin(), finished_.end(),
                             [&](const FinishedJob& f) { return f.job.id == *job_id; })
               : !finished_.empty();
    if (found) return {};
    // Asked on each round, because a retired flight leaves a place for queued jobs.
    if (auto r = dispatch(); !r) return r;
    // With nothing running, no later poll could bring a result, and the loop would not end.
    if (flights_.empty()) return {};
    // Flights run one after another: the oldest is the one running.
    Flight& oldest = flights_.front();
    const std::uint64_t now = clock.now_ns();
    // The first comparison keeps the unsigned difference from wrapping when the clock reads no
    // later than the submission.
    if (now > oldest.submitted_ns && now - oldest.submitted_ns > gpu_wait_limit_ns()) {
      auto expired = gpu_->expire("GPU streaming completion");
      // A failed device ends the wait with an error. One that is only busy costs the jobs of this
      // flight their GPU answer, and the others go on.
      if (gpu_->failure_detail())
        return std::unexpected(error(
            BatchErrorKind::Execution, "completion", expired.error().display(),
            oldest.jobs.empty() ? std::nullopt : std::optional(oldest.jobs.front().id),
            oldest.jobs.empty() ? InputKey{} : oldest.jobs.front().key));
      std::vector<Job> jobs = std::move(oldest.jobs);
      // The flight's buffer and its credit go with it; a callback that comes later finds its weak
      // pointer empty.
      flights_.pop_front();
      answer_without_device(std::move(jobs), "completion", expired.error().display());
      continue;
    }
    clock.sleep_ns(POLL_INTERVAL_NS);
  }
}

// Hands out the oldest finished result, waiting for one if jobs are still in flight. An empty
// optional means that no work is left or that the executor is closed.
BatchResult<std::optional<BatchOutput>> GpuBatchExecutor::next_result() {
  using Out = BatchResult<std::optional<BatchOutput>>;
  if (closed_) return std::optional<BatchOutput>();
  const GpuCall call;
  const DeviceWork work(DeviceWorkKind::UntilDeviceCloses);
  if (!work) return std::unexpected(closed_for_exit("completion"));
  // After such an error the jobs still queued, in flight or finished are dropped, and later calls
  // return an empty optional.
  auto closing = [&](BatchError e) -> Out {
    close();
    return std::unexpected(std::move(e));
  };
  if (auto r = retire_completed(); !r) return closing(r.error());
  // A full group is sent even while results are waiting, to keep the device supplied; a smaller
  // one may grow until the results run out. With a limit of 3 and a result at hand, two queued
  // jobs wait and a third sends them.
  if (finished_.empty() || queued_.size() >= flight_job_limit())
    if (auto r = dispatch(); !r) return closing(r.error());
  // Picks up a flight that finished in the meantime before deciding to wait.
  if (auto r = retire_completed(); !r) return closing(r.error());
  if (finished_.empty() && !flights_.empty())
    if (auto r = wait_for_result(std::nullopt); !r) return closing(r.error());
  if (finished_.empty()) return std::optional<BatchOutput>();

  FinishedJob done = std::move(finished_.front());
  finished_.pop_front();
  // The place is freed before the result is built, so a job whose conversion fails is counted down
  // as well.
  live_jobs_ -= std::min<std::uint64_t>(live_jobs_, 1);
  Job& job = done.job;
  if (done.without_device) {
    // A resident job is declined by name, and the others go on.
    if (resident_output_) return std::unexpected(std::move(*done.without_device));
    // Its answer is the host's, whatever the image's chain runs underneath.
    const GpuCall::OnHost on_host(done.without_device->message);
    auto image = host_result(job);
    if (!image)
      return closing(error(BatchErrorKind::Execution, "materialization", image.error().display(),
                           job.id, job.key));
    return std::optional<BatchOutput>(BatchOutput{job.id, job.key, std::move(*image)});
  }
  if (!done.readback) {
    auto out = resident_result(*gpu_, std::move(job));
    if (!out) return closing(std::move(out.error()));
    return std::optional<BatchOutput>(std::move(*out));
  }
  FlightBuffer& flight = *done.readback;
  GpuDevice& device = gpu_->device();
  // Usually set by the callback before the flight was retired. When it is not, the mapping is
  // awaited here and the flag set for the flight's other results.
  if (!flight.mapped.load(std::memory_order_acquire)) {
    if (auto r = gpu_->wait_for_buffer_mapping(flight.size, *flight.buffer, MapMode::Read,
                                               "GPU stream readback");
        !r)
      return closing(error(BatchErrorKind::Execution, "readback", r.error().display(), job.id,
                           job.key));
    flight.mapped.store(true, std::memory_order_release);
  }
  // The buffer is left mapped, because other results of the flight may still have to read their
  // slots from it.
  const auto mapped = device.mapped_view(*flight.buffer, flight.size);
  // The offset is tested first, so that the subtraction after it cannot wrap.
  if (done.offset > mapped.size() || mapped.size() - done.offset < job.terminal_bytes)
    return closing(error(BatchErrorKind::Execution, "readback",
                         broken("GPU result lies outside its mapped readback range"), job.id, job.key));
  // Takes the exact length without the slot's padding: 300 bytes of a 304-byte slot.
  std::vector<std::uint8_t> bytes(mapped.begin() + static_cast<std::ptrdiff_t>(done.offset),
                                  mapped.begin() +
                                      static_cast<std::ptrdiff_t>(done.offset + job.terminal_bytes));
  auto image = native_image(job.metadata, job.output_width, job.output_height, job.output_mode,
                            std::move(bytes));
  if (!image)
    return closing(error(BatchErrorKind::Execution, "materialization", image.error().display(),
                         job.id, job.key));
  return std::optional<BatchOutput>(BatchOutput{job.id, job.key, std::move(*image)});
}

// Moves the jobs to finished_ with the reason attached, so that next_result answers them in their
// turn. They keep their credit and still count in live_jobs_ until then.
void GpuBatchExecutor::answer_without_device(std::vector<Job> jobs, std::string_view stage,
                                             std::string why) {
  for (Job& job : jobs) {
    // Nothing of the job goes to the device any more.
    job.commands.reset();
    job.terminal.reset();
    job.keep = StageKeep{};
    // Built before the job is moved, since it reads the job's ID and key.
    BatchError e = error(BatchErrorKind::Limit, stage, why, job.id, job.key);
    finished_.push_back(FinishedJob{std::move(job), nullptr, 0, std::move(e)});
  }
}

// Leaves queued_ and live_jobs_ to the caller.
void GpuBatchExecutor::drop_flights() {
  flights_.clear();
  finished_.clear();
}

// Cancels the queued jobs, waits for the flights already sent and discards their results.
// Afterwards submissions fail with State and next_result returns an empty optional. A second call
// finds nothing to do.
void GpuBatchExecutor::close() {
  const GpuCall call;
  const DeviceWork work(DeviceWorkKind::UntilDeviceCloses);
  if (!work) {
    // The device is closed: nothing more is waited for.
    queued_.clear();
    drop_flights();
    live_jobs_ = 0;
    closed_ = true;
    return;
  }
  if (!queued_.empty()) {
    // The cancelled jobs' uploads were queued at admission: one fence
    // carries them out before their buffers and credits go.
    Flight flight;
    // All queued jobs go into one flight, whatever the group limits, since none of their commands
    // will run.
    while (!queued_.empty()) {
      flight.jobs.push_back(std::move(queued_.front()));
      queued_.pop_front();
      flight.jobs.back().commands.reset();
      // retire_completed reads an offset for each job, even though nothing is read back here.
      flight.offsets.push_back(0);
    }
    GpuDevice& device = gpu_->device();
    auto buffer = std::make_shared<FlightBuffer>();
    buffer->credit = flight.jobs.front().credit.split(8, 8);
    buffer->size = 8;
    buffer->buffer = device.create_buffer("gpu_readback_staging", 8, READBACK_USAGE);
    auto fence = device.create_command_encoder("gpu_stream_cancel_upload_fence");
    const auto& terminal = flight.jobs.front().terminal;
    // A failed device carries out nothing more, and one busy with work whose
    // wait ran out is not queued behind: the jobs simply go.
    bool fenced = false;
    if (buffer->buffer && fence && terminal && !device_failure(*gpu_)) {
      // The copied bytes are not used; the copy gives the queue a submission whose end can be seen
      // through the mapping.
      fence->copy_buffer_to_buffer(*terminal, 0, *buffer->buffer, 0, 4);
      fenced = static_cast<bool>(
          gpu_->submit("GPU stream cancellation", std::move(fence), {.chain = &chain_}));
    }
    if (fenced) {
      flight.signal = std::make_shared<FlightSignal>();
      // readback stays null, so the jobs retire without any bytes to hand out and are cleared with
      // finished_ below.
      flight.buffer = buffer;
      request_flight_mapping(device, buffer, flight.signal);
      flight.submitted_ns = gpu_->clock().now_ns();
      flights_.push_back(std::move(flight));
      submissions_ += 1;
    }
  }
  finished_.clear();
  while (!flights_.empty()) {
    auto r = wait_for_result(std::nullopt);
    // wait_for_result returns at once while finished_ holds anything, so without clearing it on
    // each round the loop would make no progress.
    finished_.clear();
    // After a failed wait the remaining flights are dropped, not waited for.
    if (!r) {
      drop_flights();
      break;
    }
  }
  // The dropped jobs never passed through next_result, which would have counted them down.
  live_jobs_ = 0;
  closed_ = true;
}

// Turns a finished job into an image that stays on the GPU. The lease split off here goes with the
// image, and whatever else the job's credit held ends with the job.
BatchResult<BatchOutput> resident_result(GpuInner& gpu, Job job) {
  if (!job.terminal)
    return std::unexpected(error(BatchErrorKind::Execution, "materialization",
                                 broken("resident terminal buffer retained"), job.id, job.key));
  // The split takes at most what the credit holds: a planner estimate that
  // fell short leaves a smaller lease, never a wrapped ledger.
  const auto [gpu_share, host_share] = resident_share(job);
  Credit lease = job.credit.split(gpu_share, host_share);
  // The ID and key are copied out before the job is moved into the image.
  const std::uint64_t id = job.id;
  InputKey key = job.key;
  auto resident = std::make_shared<ResidentImage>(gpu, std::move(job), std::move(lease));
  return BatchOutput{id, std::move(key), std::move(resident)};
}

// Takes over the terminal buffer, the metadata and the lease. The device is held by plain pointer,
// so it has to outlive the image.
ResidentImage::ResidentImage(GpuInner& gpu, Job job, Credit lease)
    : gpu_(&gpu),
      mode_(job.output_mode),
      metadata_(std::move(job.metadata)),
      terminal_(std::move(job.terminal)),
      lease_(std::move(lease)),
      bytes_(job.terminal_bytes),
      width_(job.output_width),
      height_(job.output_height) {}

// Reads the resident image back through a staging buffer made for this call. The terminal buffer
// is only copied from, so an image can be downloaded again.
Result<Image> ResidentImage::download() {
  constexpr std::string_view STEP = "resident GPU download";
  // The time spent behind other downloads of this image is part of the
  // call's wait for others.
  GpuCall call;
  const AtDevice at_device;
  const WaitClock& clock = gpu_->clock();
  const std::uint64_t since = clock.now_ns();
  const std::uint64_t patience = call.wait_left_ns();
  // Asked before the lock: a forked child answers at once, whatever a parent
  // thread held at the fork.
  if (auto r = gpu_->ensure_healthy(STEP); !r) return fail(r.error());
  const DeviceWork work(DeviceWorkKind::UntilDeviceCloses);
  if (!work) return fail(ZudError::value(DEVICE_CLOSED_FOR_EXIT));
  // Taken by repeated tries within the call's remaining patience, since a plain lock could wait
  // behind another download without limit.
  std::unique_lock lock(downloads_, std::defer_lock);
  const bool locked =
      gpu_->wait_until(common::saturating_add(since, patience), [&] { return lock.try_lock(); });
  // Added before the refusal below, which reports the time waited.
  call.add_wait(clock.now_ns() - since);
  if (!locked) return fail(gpu_->busy_refusal(STEP, call.waited_ns()));
  // Asked again, because the device may have failed while this call waited for the lock.
  if (auto r = gpu_->ensure_healthy(STEP); !r) return fail(r.error());
  GpuDevice& device = gpu_->device();
  // A 5×3 grey image has 15 bytes: 16 are copied, and the vector below takes 15.
  const std::uint64_t size = align4(bytes_);
  BufferPtr staging = device.create_buffer("gpu_readback_staging", size, READBACK_USAGE);
  auto encoder = device.create_command_encoder("gpu_stream_download");
  if (!staging || !encoder) return fail(ZudError::value("GPU readback buffer creation failed"));
  encoder->copy_buffer_to_buffer(*terminal_, 0, *staging, 0, size);
  // Only the device holds the image: a busy one is waited for, for a while.
  if (auto r = gpu_->submit(STEP, std::move(encoder), {WhenBusy::Wait}); !r)
    return fail(r.error());
  if (auto r = gpu_->wait_for_buffer_mapping(size, *staging, MapMode::Read, "GPU readback"); !r)
    return fail(r.error());
  const auto mapped = device.mapped_view(*staging, size);
  std::vector<std::uint8_t> bytes(mapped.begin(),
                                  mapped.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min<std::uint64_t>(bytes_, mapped.size())));
  // The mapped view ends here, so the bytes have to be copied out before.
  device.unmap(*staging);
  return native_image(metadata_, width_, height_, mode_, std::move(bytes));
}

// Builds the image from tightly packed samples for both roads, the streamed readback and the
// resident download, so the two give the same mode and metadata.
Result<Image> native_image(const GpuResultMetadata& metadata, std::uint32_t width,
                           std::uint32_t height, Mode mode,
                           std::vector<std::uint8_t> bytes) {
  const auto channels = native_channels(mode);
  if (!channels) return fail(ZudError::value("unsupported native output mode"));
  auto samples = raster::zeroed_bytes(bytes.size());
  if (!samples) return fail(samples.error());
  // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
  if (!bytes.empty()) std::memcpy(samples->data(), bytes.data(), bytes.size());
  auto pixels = image_utils::raw_bytes_to_image_with_empty(width, height, std::move(*samples),
                                                           *channels, false);
  if (!pixels) return fail(pixels.error());
  return with_metadata(Image::from_dynamic(std::move(*pixels), mode), metadata);
}

}  // namespace quarne::compute::pool_gpu::stream
