// Device work and the end of the process. The C library's exit handlers
// tear the GPU drivers down (their threads, their compilers) and must not
// meet a job this process gave them: from the interpreter's exit on, no new
// batch starts on the device; before those handlers run, the exit waits a
// little for the work in flight, and when some is still under way it
// leaves without them.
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

// Whether the exit has closed the device: nothing more is submitted.
bool gpu_closed_for_exit();

// How long the exit waits for device work still under way.
inline constexpr unsigned EXIT_WAIT_SECONDS = 2;

// The last step before the C exit handlers. Closes the device to new work,
// then waits, for at most EXIT_WAIT_SECONDS in all, for the calls in
// flight to end and for the device to finish what was submitted. Work
// still under way then (a submission whose wait ran out, a shader build of
// a daemon thread) would meet the drivers' teardown: the process then
// leaves by exit() without the exit handlers registered so far, after
// flushing C stdio and the C++ standard streams, with its own status.
void finish_gpu_work_before_exit();

}  // namespace quarne::compute::pool_gpu
