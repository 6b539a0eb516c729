// Device work and the end of the process. The C library's exit handlers
// tear the GPU drivers down (their threads, their compilers) and must not
// meet a job this process gave them: from the interpreter's exit on, no new
// batch starts on the device, and before those handlers run the exit waits
// for the work in flight.
#pragma once

namespace quarne::compute::pool_gpu {

enum class DeviceWorkKind {
  // New work the host can take over (a pipeline batch, which the CPU then
  // computes) or that starts a driver (making the device): admitted until
  // the interpreter's exit begins.
  UntilExitBegins,
  // Work with no host road (the streaming executor, images kept on the
  // device, single calls into the GPU library): admitted until the device
  // is closed, the last step before the C exit handlers.
  UntilDeviceCloses,
};

// Holds the device open for one piece of work on the calling thread and is
// counted as work in flight while it lives. Once the device is closed, the
// scopes a thread takes inside work admitted before are still admitted
// (unless they would start new work), so that what was under way runs to
// its end.
class DeviceWork {
 public:
  explicit DeviceWork(DeviceWorkKind kind);
  ~DeviceWork();
  DeviceWork(const DeviceWork&) = delete;
  DeviceWork& operator=(const DeviceWork&) = delete;

  explicit operator bool() const { return admitted_; }

 private:
  bool admitted_;
};

// Why work was refused (telemetry's reason, or the executor's error).
inline constexpr const char* DEVICE_CLOSED_FOR_EXIT = "GPU closed: the interpreter is exiting";

// The interpreter's exit has begun: later batches run on the host.
void stop_new_gpu_batches();

// The last step before the C exit handlers. Closes the device to new work,
// then waits, each for at most the device's wait limit, for the work in
// flight to end and for the device's queue to run what was submitted
// (an executor's flights may still be queued).
void finish_gpu_work_before_exit();

}  // namespace quarne::compute::pool_gpu
