// How much of a thread's time goes to the GPU device: waiting at its door,
// waiting for work running there, or waiting for another thread that is
// doing either. A thread reading a pending image that another thread is
// computing may give up on that thread only for this time: while it
// computes on the CPU, the reader would only repeat its work.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

namespace quarne::compute {

// The monotonic clock the tallies read, in nanoseconds.
std::uint64_t activity_now_ns();

// One thread's tally. Only its own thread changes it; any thread reads it.
class DeviceActivity {
 public:
  // The calling thread's; it outlives the thread while anyone holds it.
  static const std::shared_ptr<DeviceActivity>& of_this_thread();

  struct Reading {
    bool at_device = false;    // at the device at `now`
    std::uint64_t device_ns = 0;  // all its time at the device up to `now`
  };
  Reading read(std::uint64_t now) const;

  // For the owning thread, while it waits for another thread whose tally
  // it samples: `ns` of its own wait went to that thread's device time, and
  // whether that thread is at the device now. So the readers of what this
  // thread computes see through it.
  void add_through(std::uint64_t ns, bool still);

 private:
  friend class AtDevice;
  // Seqlock: odd while the owning thread changes the fields below.
  std::atomic<std::uint64_t> version_{0};
  std::atomic<std::uint32_t> depth_{0};     // nested AtDevice scopes
  std::atomic<bool> through_{false};
  std::atomic<std::uint64_t> since_ns_{0};  // when the outermost scope began
  std::atomic<std::uint64_t> total_ns_{0};  // closed scopes and waits through others
  template <class F>
  void change(F&& f);
};

// Within its scope the calling thread is at the device.
class AtDevice {
 public:
  AtDevice();
  ~AtDevice();
  AtDevice(const AtDevice&) = delete;
  AtDevice& operator=(const AtDevice&) = delete;

 private:
  DeviceActivity& activity_;
};

}  // namespace quarne::compute
