// The process's one GPU device: its creation, its failure state, the waits
// on it, and the idle buffers and pipelines kept on it.
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.h"
#include "quarne/compute/pool_gpu/call.h"
#include "quarne/compute/pool_gpu/layer.h"
#include "quarne/compute/pool_gpu/pipeline_cache.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/compute/pool_gpu/pools.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// The device failure state. `failure` is set once by mark_failed and
// replaced by a device-lost report; `uncaptured` holds the last uncaptured
// device error. Neither is ever cleared.
struct FailureTexts {
  std::optional<std::string> failure;
  std::optional<std::string> uncaptured;
};
using GpuFailureSlot = common::PoisonMutex<FailureTexts>;

// What the device callbacks do with the slot; each also logs its line.
void record_device_lost(GpuFailureSlot& slot, std::string_view reason, std::string_view message);
void record_uncaptured_error(GpuFailureSlot& slot, std::string text);

// The monotonic clock and sleep of the mapping waits; tests pass their own.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::uint64_t now_ns() const = 0;
  virtual void sleep_ns(std::uint64_t ns) const = 0;
};
const WaitClock& steady_wait_clock();

inline constexpr std::uint64_t MAPPING_TIMEOUT_SECONDS = 30;
inline constexpr std::string_view DEVICE_LABEL = "quarne-rs-gpu";
// Why a forked child leaves the GPU alone.
inline constexpr std::string_view MADE_BY_PARENT = "the device was made by the parent process";

// How many mapping waits on the calling thread expired on a device that
// still answered: the batch that waited is computed on the host, and the
// device stays in use.
std::uint64_t gpu_waits_expired_on_this_thread();

// Why a caller was turned away while the device still runs a submission
// that has run for the whole wait limit (or whose wait gave up on it).
inline constexpr std::string_view GPU_BUSY_WITH_EXPIRED_WORK =
    "GPU device busy: a submission whose wait ran out is still running";
// Why a caller was turned away after waiting its whole wait for other
// callers' work, none of which had run out its own wait.
inline constexpr std::string_view GPU_BUSY_WITH_OTHERS_WORK =
    "GPU device busy: other callers' work held it for the whole wait";

// What a caller does when the device still runs work whose wait ran out.
enum class WhenBusy : std::uint8_t {
  // The host can do the work instead: the caller is turned away at once.
  Decline,
  // Only the device can (an image kept on it): the caller waits for that
  // work to end, for at most the wait limit.
  Wait,
};

// How a caller comes to the door.
struct DoorCall {
  WhenBusy when_busy = WhenBusy::Decline;
  // The submissions this one follows as its caller's own, when they are not
  // the call's (an executor's flights span its calls); none: the call's.
  SubmissionChain* chain = nullptr;
};

// How many submissions the door turned away on the calling thread (the
// device busy with others' work, or closed for the exit): what they carried
// is the host's to do.
std::uint64_t gpu_door_refusals_on_this_thread();

class GpuInner {
 public:
  GpuInner(std::unique_ptr<GpuDevice> device, bool mappable_primary,
           std::shared_ptr<GpuFailureSlot> failure_slot,
           const WaitClock& clock = steady_wait_clock());
  GpuInner(const GpuInner&) = delete;
  GpuInner& operator=(const GpuInner&) = delete;

  // Picks an adapter of the instance and makes the device with its callbacks.
  static Result<std::unique_ptr<GpuInner>> create(GpuInstance& instance,
                                                  const WaitClock& clock = steady_wait_clock());

  GpuDevice& device() { return *device_; }
  bool mappable_primary() const { return mappable_primary_; }
  // The clock the waits on this device read.
  const WaitClock& clock() const { return *clock_; }

  // ---- failure state and waits
  // A device made by another process (this one's parent) reads as failed
  // with MADE_BY_PARENT, and nothing here touches it or its pools.
  std::optional<std::string> failure_detail();
  Result<void> ensure_healthy(std::string_view step);
  Result<void> poll_device(std::string_view step);
  void mark_failed(std::string text);
  void invalidate_resource_pools();

  // ---- tiled "F" resize submissions
  // Encodes and submits one tile of the resize's chain: the pipeline with
  // the four buffers bound whole at bindings 0 to 3, one workgroup column
  // (none for a tile without columns) by ceil(rows / 16) rows, as a
  // submission of the calling thread's call; then polls.
  Result<void> submit_f_resize_tile(const CachedPipeline& pipeline,
                                    std::span<GpuBuffer* const, 4> buffers, std::uint32_t columns,
                                    std::uint32_t rows);
  // Waits until the queue has run every submission made so far, for at
  // most the mapping timeout: `marker` (map-read and copy-destination, 4
  // bytes at least; a new one when none is given) is cleared by a
  // submission of its own and mapped. A stalled or failed device fails with
  // the "GPU device unavailable" text of the step. The marker's submission
  // belongs to `chain` when one is given, else to the calling thread's call.
  Result<void> wait_for_queue(std::string_view step, GpuBuffer* marker = nullptr,
                              SubmissionChain* chain = nullptr);
  // Maps bytes 0..n of the buffer, polling for at most the wait limit. A
  // wait that expires fails; it also ends the device for the process when
  // the device reported an error or has not answered since the last wait
  // that expired. Otherwise the device is taken to be slow, not lost.
  Result<void> wait_for_buffer_mapping(std::uint64_t n, GpuBuffer& buffer, MapMode mode,
                                       std::string_view step);
  Result<std::vector<std::uint8_t>> readback_bytes(std::uint64_t n, GpuBuffer& buffer);

  // ---- the door: every submission to the queue passes here.
  // The driver keeps a thread that submits while earlier work still runs
  // inside the submission until that work has ended, and every poll of the
  // device meanwhile waits for that thread. So a submission is made only
  // once everything submitted before has finished, and until then the
  // caller waits, polling. For work of its own chain it waits until that
  // work's wait runs out, which then expires as a mapping wait does. For
  // other callers' work it waits for what is left of its call's wait (see
  // GpuCall); and once that work's wait has run out (it has run for the
  // whole limit, or a wait on it gave up), a Decline caller is turned away
  // at once. Fails without submitting: with the call's refusal when the
  // rest of its call leaves the device alone, with the device's failure,
  // with DEVICE_CLOSED_FOR_EXIT once the exit has closed the device, with
  // GPU_BUSY_WITH_EXPIRED_WORK, or with the refusal of busy_refusal.
  Result<void> submit(std::string_view step,
                      std::vector<std::unique_ptr<GpuCommandEncoder>> encoders,
                      const DoorCall& call = {});
  Result<void> submit(std::string_view step, std::unique_ptr<GpuCommandEncoder> encoder,
                      const DoorCall& call = {});
  // The refusal of the calling thread's call at `step` when the rest of it
  // leaves the device alone (see GpuCall): the reason it answers on the
  // host, or the busy refusal with its whole wait once that is spent.
  std::optional<ZudError> call_refusal(std::string_view step);
  // The refusal of a caller at `step` whose call has waited `waited_ns` for
  // other callers' work, its whole wait: it names what the device runs now
  // (work whose wait ran out, or other callers' work) and that time.
  ZudError busy_refusal(std::string_view step, std::uint64_t waited_ns);
  // Polls `ready` until it holds or the deadline passes, sleeping between
  // tries as the device's waits do; says whether it held.
  template <class Ready>
  bool wait_until(std::uint64_t deadline_ns, Ready ready) const {
    for (std::uint64_t empty_polls = 0;; wait_step(empty_polls, deadline_ns)) {
      if (ready()) return true;
      if (clock_->now_ns() >= deadline_ns) return false;
    }
  }
  // Whether the device still runs a submission whose wait ran out (or whose
  // time to run out has passed). Never blocks: it reads what the door
  // knows, and polls once to learn whether that work has ended (no
  // submission can be under way meanwhile), unless another thread is
  // polling for the same answer.
  bool busy_with_expired_work();
  // Polls until everything submitted has finished, for at most `ns`, and
  // says whether it has. A device that failed is not polled: its work in
  // flight is taken to go on.
  bool drained_within(std::uint64_t ns);
  // Ends a wait on this device that ran out at `step`, with its error: the
  // work in flight is given up on, and the device ended for the process when
  // it reported an error or has not answered since the last wait that ran
  // out.
  Result<void> expire(std::string_view step);

  // ---- pools
  Result<BufferPool> acquire_buffers(std::uint32_t pixels);
  void recycle_buffers(BufferPool set);
  // Where bytes 0..size of `result` are read back from.
  Result<ReadbackTarget> prepare_readback(GpuBuffer& result, std::uint64_t size);
  void recycle_staging(StagingBuffer buffer);

  // ---- pipelines: compiled on first use of a variant name, then shared.
  // A hit compares the name only; callers pass the same file and source for
  // a name every time.
  Result<std::shared_ptr<const CachedPipeline>> resolve_pipeline(std::string_view variant,
                                                                 std::string_view shader_file,
                                                                 std::string_view source);

  // ---- readbacks of a result buffer (the staging buffer, or the result
  // itself when it can be mapped). Every path unmaps what it mapped.
  Result<raster::DynamicImage> readback_to_image(std::uint32_t width, std::uint32_t height,
                                                 GpuBuffer& buffer, bool rgb);
  Result<raster::DynamicImage> readback_to_luma8(std::uint32_t width, std::uint32_t height,
                                                 GpuBuffer& buffer);
  Result<raster::DynamicImage> readback_to_luma_alpha_from_rgba_transport(std::uint32_t width,
                                                                          std::uint32_t height,
                                                                          GpuBuffer& buffer);
  Result<raster::DynamicImage> readback_to_luma16(std::uint32_t width, std::uint32_t height,
                                                  GpuBuffer& buffer,
                                                  std::optional<Mode> mode);
  Result<raster::DynamicImage> readback_to_luma16_numeric(std::uint32_t width,
                                                          std::uint32_t height, GpuBuffer& buffer);
  Result<raster::DynamicImage> readback_to_native_channels(std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::uint8_t channels,
                                                           GpuBuffer& buffer);
  Result<raster::DynamicImage> readback_to_cover_native_bytes(std::uint32_t width,
                                                              std::uint32_t height,
                                                              const CoverRowLayout& layout,
                                                              GpuBuffer& buffer);

  std::shared_ptr<GpuFailureSlot> failure_slot;
  common::PoisonMutex<std::map<std::string_view, std::shared_ptr<const CachedPipeline>>>
      pipeline_cache;
  common::PoisonMutex<std::vector<BufferPool>> working_pools;
  common::PoisonMutex<std::vector<StagingBuffer>> staging_pools;

 private:
  bool made_here() const { return device_->made_by_this_process(); }
  // The door's last submission, as one consistent reading.
  struct InFlight {
    std::uint64_t last = 0;  // its number, 0 before the first
    bool finished = false;
    bool given_up = false;  // a wait on it ran out
    std::uint64_t deadline_ns = 0;  // when its wait runs out
  };
  InFlight in_flight() const;
  // Whether a submission is in flight whose wait ran out, or whose time to.
  bool expired_in_flight() const;
  // Sleeps until the next poll of a wait that has polled `empty_polls`
  // times in vain, or until the deadline if that comes first.
  void wait_step(std::uint64_t& empty_polls, std::uint64_t deadline) const;

  std::unique_ptr<GpuDevice> device_;
  bool mappable_primary_;
  const WaitClock* clock_;
  // A wait expired and no wait has been answered since.
  std::atomic<bool> unanswered_expiry_{false};
  // The door. Submissions are numbered when made, and counted finished as
  // the queue reports them done; the last one carries the time its wait
  // runs out, and is marked once a wait on it gave up.
  std::mutex submit_mutex_;
  std::mutex busy_poll_mutex_;
  std::atomic<std::uint64_t> submitted_{0};
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::uint64_t> given_up_{0};
  std::atomic<std::uint64_t> deadline_ns_{0};
};

// "GPU device unavailable during {step}: {detail}".
// The reason a batch runs on the host after the device failed.
std::string gpu_device_failed_reason(std::string_view detail);
ZudError gpu_device_unavailable(std::string_view step, const std::string& detail);

// A once-only cell holding the device or the error of its failed creation.
// Concurrent first callers wait for the one attempt; later callers get the
// same device or a copy of the same error. In a forked child the parent's
// device is not the child's: the cell answers MADE_BY_PARENT.
class GpuCell {
 public:
  using Factory = std::function<Result<std::unique_ptr<GpuInner>>()>;
  explicit GpuCell(Factory factory) : factory_(std::move(factory)) {}

  Result<GpuInner*> get();
  // Whether the one attempt has finished (without starting it).
  bool filled() const { return filled_.load(std::memory_order_acquire); }
  // How many creation attempts ran: 0 or 1.
  unsigned attempts() const { return attempts_.load(std::memory_order_acquire); }
  // Whether the attempt was begun by another process (an ancestor of this
  // forked one), whose device this process never uses.
  bool claimed_by_another_process() const {
    const pid_t creator = creator_.load(std::memory_order_acquire);
    return creator != 0 && creator != getpid();
  }

 private:
  Factory factory_;
  std::once_flag once_;
  std::atomic<pid_t> creator_{0};  // the process that began the attempt
  std::atomic<bool> filled_{false};
  std::atomic<unsigned> attempts_{0};
  std::unique_ptr<GpuInner> inner_;
  std::optional<ZudError> error_;
};

// The process's device cell, created from the run-time loaded layer.
GpuCell& gpu_cell();

}  // namespace quarne::compute::pool_gpu
