/*
 * Implements the GPU interfaces on top of the run-time loaded library: opening an instance leads
 * to adapters, an adapter to a device, and the device to buffers, pipelines, encoders and
 * submissions. Library calls run under a LayerCall, held by the method or by its caller, which
 * refuses them in a forked child and after the exit has closed the device. One shared DeviceHealth
 * links the device, its pending write views and its error callbacks; once marked, it stays marked
 * and new work is dropped. Answers arrive through callbacks, so somebody must keep polling for
 * mappings and completions to be reported.
 */
#include "quarne/compute/pool_gpu/wgpu_layer.h"

#include "quarne/compute/pool_gpu/wgpu_api.h"

#ifndef QUARNE_HAVE_WGPU

namespace quarne::compute::pool_gpu {
// Keeps the same entry point in a build without the headers, so callers need no conditional code:
// they get a null instance and a reason, as for a failure at run time.
InstanceOrError open_wgpu_instance() {
  return {nullptr, "this build has no GPU layer (its headers were not found at build time)"};
}
}  // namespace quarne::compute::pool_gpu

#else

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/alloc.h"
#include "common/fork.h"
#include "common/format.h"
#include "quarne/compute/pool_gpu/exit_gate.h"

namespace quarne::compute::pool_gpu {

namespace {

using namespace std::chrono_literals;

// Blocking on the layer's answers polls it; a layer that never answers is
// given up on after this long rather than hanging the caller.
constexpr auto ANSWER_TIMEOUT = 30s;

// Reads the library's two string forms: a length of WGPU_STRLEN means the text ends at a zero
// byte, any other length is taken as it is. Null data gives an empty view. The result points into
// the library's memory, so text that must outlast the callback or the info struct has to be
// copied.
std::string_view view(WGPUStringView s) {
  if (s.data == nullptr) return {};
  if (s.length == WGPU_STRLEN) return std::string_view(s.data);
  return std::string_view(s.data, s.length);
}

// Passes pointer and length without a copy or a terminator, so the text has to stay alive until
// the call that receives it returns.
WGPUStringView string_view(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }

// The process that opened the layer owns every object made through it. A
// forked child has copies of the handles but none of the driver's threads
// (nor a sound copy of its locks): it calls nothing on them, not even a
// release, and leaves them to the parent.
std::atomic<pid_t> owner_pid{0};

// Before open_wgpu_instance stores the process id, owner_pid is 0, which getpid never returns, so
// the answer is false until then. In a forked child getpid differs from the inherited value, which
// makes it false there too.
bool owned_here() { return getpid() == owner_pid.load(std::memory_order_relaxed); }

// One call into the library, or a few that belong together: made only by
// the process that opened it, and counted as device work in flight, so
// that the exit waits for it. Once the exit has closed the device, a
// thread that holds no work admitted before makes none.
class LayerCall {
 public:
  // The work is counted from here until the object goes out of scope. A method therefore makes it
  // a local before its first library call and keeps it to the end, rather than testing a
  // temporary.
  LayerCall() : work_(DeviceWorkKind::UntilDeviceCloses) {}
  // Both conditions are needed: the exit gate must have admitted the work, and this must be the
  // process that opened the layer.
  explicit operator bool() const { return static_cast<bool>(work_) && owned_here(); }

 private:
  DeviceWork work_;
};

// ---- back-end sets ------------------------------------------------------------

struct BackendName {
  WGPUInstanceBackend bit;
  std::string_view debug;
};
// The table order is also the order in which backends_debug prints the names.
constexpr BackendName BACKEND_BITS[] = {
    {WGPUInstanceBackend_Vulkan, "VULKAN"},
    {WGPUInstanceBackend_GL, "GL"},
    {WGPUInstanceBackend_Metal, "METAL"},
    {WGPUInstanceBackend_DX12, "DX12"},
    {WGPUInstanceBackend_BrowserWebGPU, "BROWSER_WEBGPU"},
};
constexpr WGPUInstanceBackend ALL_BACKENDS = WGPUInstanceBackend_Vulkan | WGPUInstanceBackend_GL |
                                             WGPUInstanceBackend_Metal | WGPUInstanceBackend_DX12 |
                                             WGPUInstanceBackend_BrowserWebGPU;
// The set that enabled_backends reports. It is fixed, whatever WGPU_BACKEND asks for.
constexpr WGPUInstanceBackend DRIVEN_BACKENDS = WGPUInstanceBackend_Vulkan | WGPUInstanceBackend_GL;

// Joins the names of the set bits: Vulkan with GL gives "Backends(VULKAN | GL)", and an empty set
// gives "Backends(0x0)". Bits outside BACKEND_BITS are not printed.
std::string backends_debug(WGPUInstanceBackend set) {
  std::string out = "Backends(";
  bool first = true;
  for (const auto& b : BACKEND_BITS) {
    if ((set & b.bit) == 0) continue;
    if (!first) out += " | ";
    out += b.debug;
    first = false;
  }
  if (first) out += "0x0";
  return out + ")";
}

// Strips spaces and tabs at both ends and lowers ASCII letters only, independent of the locale: "
// Vulkan" becomes "vulkan".
std::string lowered_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// WGPU_BACKEND: a comma-separated list of back-end names; unset means all.
WGPUInstanceBackend requested_from_env() {
  const char* env = std::getenv("WGPU_BACKEND");
  // Unset and set-but-empty differ: an empty value runs the loop once with an empty name, matches
  // nothing and returns the empty set, which open_wgpu_instance treats as a request for no back
  // end.
  if (env == nullptr) return ALL_BACKENDS;
  WGPUInstanceBackend set = 0;
  std::string_view rest(env);
  while (true) {
    const auto comma = rest.find(',');
    // On the last name comma is npos, and substr then takes the whole rest. For "vk, GL" the
    // rounds see "vk" and "gl", giving Vulkan and GL. Unknown names add nothing and raise no
    // error.
    const std::string name = lowered_trimmed(rest.substr(0, comma));
    if (name == "vulkan" || name == "vk") set |= WGPUInstanceBackend_Vulkan;
    else if (name == "dx12" || name == "d3d12") set |= WGPUInstanceBackend_DX12;
    else if (name == "metal" || name == "mtl") set |= WGPUInstanceBackend_Metal;
    else if (name == "opengl" || name == "gles" || name == "gl") set |= WGPUInstanceBackend_GL;
    else if (name == "webgpu") set |= WGPUInstanceBackend_BrowserWebGPU;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return set;
}

// Accepts "0", "1" or "2" after trimming; unset or any other text falls back to the automatic
// choice instead of failing.
WGPUGles3MinorVersion gles_minor_from_env() {
  const char* env = std::getenv("WGPU_GLES_MINOR_VERSION");
  if (env == nullptr) return WGPUGles3MinorVersion_Automatic;
  const std::string v = lowered_trimmed(env);
  if (v == "0") return WGPUGles3MinorVersion_Version0;
  if (v == "1") return WGPUGles3MinorVersion_Version1;
  if (v == "2") return WGPUGles3MinorVersion_Version2;
  return WGPUGles3MinorVersion_Automatic;
}

// Polls the instance until *done or the answer timeout passes.
void process_until(const WgpuApi& api, WGPUInstance instance, const bool& done) {
  const auto deadline = std::chrono::steady_clock::now() + ANSWER_TIMEOUT;
  // The events are processed before the deadline is looked at, so an unanswered request gets at
  // least one round. The return does not say whether the answer came or the time ran out: the
  // caller's own flag tells.
  while (!done) {
    api.wgpuInstanceProcessEvents(instance);
    if (done || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(100us);
  }
}

// ---- buffers and device -------------------------------------------------------

// Set by the device's error and loss callbacks and by its destruction: from
// then on nothing more goes to the device.
struct DeviceHealth {
  std::atomic<bool> faulted{false};
  // Taking the LayerCall as a parameter makes the caller hold one, so the answer covers both the
  // process and exit conditions and the device's state. The acquire load pairs with the release
  // stores in the callbacks. The flag is never cleared: a faulted device stays unusable.
  bool usable(const LayerCall& call) const {
    return call && !faulted.load(std::memory_order_acquire);
  }
};
using HealthPtr = std::shared_ptr<DeviceHealth>;

class WgpuBuffer final : public GpuBuffer {
 public:
  WgpuBuffer(const WgpuApi& api, WGPUBuffer handle, std::string label, std::uint64_t size,
             std::uint32_t usage)
      : GpuBuffer(std::move(label), size, usage), api_(api), handle_(handle) {}
  ~WgpuBuffer() override {
    // The call object lives through the whole if statement, so the release itself is counted as
    // work in flight. Health is not asked: a buffer's handle is still released after the device
    // has faulted.
    if (const LayerCall call; call) api_.wgpuBufferRelease(handle_);
  }
  WGPUBuffer handle() const { return handle_; }

 private:
  const WgpuApi& api_;
  WGPUBuffer handle_;
};

// An unchecked cast: the buffer must be one that WgpuDevice::create_buffer made. A GpuBuffer of
// another implementation would give undefined behaviour.
WGPUBuffer handle_of(GpuBuffer& b) { return static_cast<WgpuBuffer&>(b).handle(); }

std::string_view map_status_name(WGPUMapAsyncStatus s) {
  switch (s) {
    case WGPUMapAsyncStatus_Success: return "Success";
    case WGPUMapAsyncStatus_CallbackCancelled: return "CallbackCancelled";
    case WGPUMapAsyncStatus_Error: return "Error";
    case WGPUMapAsyncStatus_Aborted: return "Aborted";
    default: return "Unknown";
  }
}

// Receives the heap copy of the callback that map_async allocated, runs it once and frees it. The
// waiter gets nullopt on success and otherwise a text with the status name and the library's
// message.
void on_mapped(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata1, void*) {
  auto* done = static_cast<MapCallback*>(userdata1);
  if (status == WGPUMapAsyncStatus_Success) {
    (*done)(std::nullopt);
  } else {
    (*done)(common::format("BufferAsyncError {{ status: {}, message: \"{}\" }}",
                           map_status_name(status), view(message)));
  }
  delete done;
}

// Every outcome counts: a cancelled or failed report means none will come.
void on_work_done(WGPUQueueWorkDoneStatus, WGPUStringView, void* userdata1, void*) {
  // The function object was allocated by on_submitted_work_done; ownership passes to this
  // callback, which is why it is deleted after its one run.
  auto* done = static_cast<std::function<void()>*>(userdata1);
  (*done)();
  delete done;
}

// A layer object released through its release function.
template <class H>
class WgpuObject final : public GpuObject {
 public:
  using Release = void (*)(H);
  // The handle must not be null; wrap checks that before building the object. The release function
  // has to belong to the handle's type, which the shared parameter H enforces.
  WgpuObject(H handle, Release release) : handle_(handle), release_(release) {}
  ~WgpuObject() override {
    if (const LayerCall call; call) release_(handle_);
  }
  H handle() const { return handle_; }

 private:
  H handle_;
  Release release_;
};

// The cast is unchecked, so H must be the handle type the object was wrapped with: a pipeline
// asked for as a WGPUBindGroup would be undefined behaviour, not an error.
template <class H>
H handle_as(GpuObject& o) {
  return static_cast<WgpuObject<H>&>(o).handle();
}

// Turns a null handle into a null pointer, so callers of the create methods have one test for
// failure and no release is ever made on null. Otherwise the returned object owns the handle and
// releases it with its last reference.
template <class H>
ObjectPtr wrap(H handle, void (*release)(H)) {
  if (handle == nullptr) return nullptr;
  return std::make_shared<WgpuObject<H>>(handle, release);
}

class WgpuWriteView final : public QueueWriteView {
 public:
  // Keeps raw queue and buffer handles without a reference of its own, so the target buffer must
  // outlive the view. The health is shared, because the device can fault between the creation of
  // the view and its destruction.
  WgpuWriteView(const WgpuApi& api, HealthPtr health, WGPUQueue queue, WGPUBuffer buffer,
                std::uint64_t offset, std::vector<std::uint8_t> bytes)
      : api_(api),
        health_(std::move(health)),
        queue_(queue),
        buffer_(buffer),
        offset_(offset),
        bytes_(std::move(bytes)) {}
  ~WgpuWriteView() override {
    // The write is queued here, when the view is destroyed, and not when the caller fills the
    // bytes. A view therefore has to be gone before the submission that reads its data. If the
    // device has become unusable meanwhile, the bytes are dropped.
    if (const LayerCall call; health_->usable(call))
      api_.wgpuQueueWriteBuffer(queue_, buffer_, offset_, bytes_.data(), bytes_.size());
  }
  std::span<std::uint8_t> bytes() override { return bytes_; }

 private:
  const WgpuApi& api_;
  HealthPtr health_;
  WGPUQueue queue_;
  WGPUBuffer buffer_;
  std::uint64_t offset_;
  std::vector<std::uint8_t> bytes_;
};

class WgpuEncoder final : public GpuCommandEncoder {
 public:
  WgpuEncoder(const WgpuApi& api, WGPUCommandEncoder encoder) : api_(api), encoder_(encoder) {}
  ~WgpuEncoder() override {
    // After finish the handle is null and there is nothing left to release; only an encoder that
    // was never finished is released here.
    if (const LayerCall call; encoder_ != nullptr && call) api_.wgpuCommandEncoderRelease(encoder_);
  }
  void copy_buffer_to_buffer(GpuBuffer& source, std::uint64_t source_offset,
                             GpuBuffer& destination, std::uint64_t destination_offset,
                             std::uint64_t size) override {
    // Recording asks only for the call and not for the device's health, which the encoder does not
    // hold. What is recorded after a fault goes no further, since submit_all tests the health
    // before it submits.
    const LayerCall call;
    if (!call) return;
    api_.wgpuCommandEncoderCopyBufferToBuffer(encoder_, handle_of(source), source_offset,
                                              handle_of(destination), destination_offset, size);
  }
  void clear_buffer(GpuBuffer& buffer, std::uint64_t offset, std::uint64_t size) override {
    const LayerCall call;
    if (!call) return;
    api_.wgpuCommandEncoderClearBuffer(encoder_, handle_of(buffer), offset, size);
  }
  // Records one complete compute pass for each dispatch. The bind group goes to index 0, which
  // matches the single group layout that create_pipeline_layout declares. x, y and z count
  // workgroups, not invocations, and each is bounded by max_compute_workgroups_per_dimension.
  void dispatch(GpuObject& pipeline, GpuObject& bind_group, std::uint32_t x, std::uint32_t y,
                std::uint32_t z, std::string_view pass_label = {}) override {
    const LayerCall call;
    if (!call) return;
    WGPUComputePassDescriptor desc{};
    desc.label = string_view(pass_label);
    // An empty label passes no descriptor at all; otherwise desc only has to live until this call
    // returns.
    WGPUComputePassEncoder pass = api_.wgpuCommandEncoderBeginComputePass(
        encoder_, pass_label.empty() ? nullptr : &desc);
    api_.wgpuComputePassEncoderSetPipeline(pass, handle_as<WGPUComputePipeline>(pipeline));
    api_.wgpuComputePassEncoderSetBindGroup(pass, 0, handle_as<WGPUBindGroup>(bind_group), 0,
                                            nullptr);
    api_.wgpuComputePassEncoderDispatchWorkgroups(pass, x, y, z);
    api_.wgpuComputePassEncoderEnd(pass);
    api_.wgpuComputePassEncoderRelease(pass);
  }
  // The finished command buffer; the encoder is spent. The caller holds
  // the call.
  WGPUCommandBuffer finish() {
    WGPUCommandBuffer b = api_.wgpuCommandEncoderFinish(encoder_, nullptr);
    api_.wgpuCommandEncoderRelease(encoder_);
    // Clearing the handle keeps the destructor from releasing it a second time. Nothing may be
    // recorded and finish may not be called again after this.
    encoder_ = nullptr;
    return b;
  }

 private:
  const WgpuApi& api_;
  WGPUCommandEncoder encoder_;
};

class WgpuDevice final : public GpuDevice {
 public:
  // The queue is fetched during construction, so the caller must already hold a LayerCall, as
  // request_device does. The health object is the one the device's callbacks mark, not a fresh
  // one.
  WgpuDevice(const WgpuApi& api, WGPUInstance instance, WGPUDevice device, HealthPtr health)
      : api_(api),
        instance_(instance),
        device_(device),
        queue_(api.wgpuDeviceGetQueue(device)),
        health_(std::move(health)) {}
  // The device lives for the process; nothing is released at exit, when
  // the driver may already be gone.

  bool made_by_this_process() const override { return owned_here(); }

  // Returns null when the device is unusable, when the library gives no handle, or when a fault
  // was reported during the creation. The buffer starts unmapped, so the host reaches its memory
  // only after map_async has succeeded.
  BufferPtr create_buffer(std::string_view label, std::uint64_t size,
                          std::uint32_t usage) override {
    const LayerCall call;
    if (!health_->usable(call)) return nullptr;
    WGPUBufferDescriptor d{};
    d.label = string_view(label);
    d.usage = usage;
    d.size = size;
    d.mappedAtCreation = false;
    WGPUBuffer b = api_.wgpuDeviceCreateBuffer(device_, &d);
    if (b == nullptr) return nullptr;
    // Wrapped before the second health check, so that the early return there releases the handle
    // through the destructor.
    auto out = std::make_unique<WgpuBuffer>(api_, b, std::string(label), size, usage);
    // Out of memory, the library hands back an invalid buffer and reports
    // the error: the caller learns it here rather than at the submission.
    if (!health_->usable(call)) return nullptr;
    return out;
  }

  void map_async(GpuBuffer& buffer, MapMode mode, std::uint64_t size, MapCallback done) override {
    // Dropped unsent: the waiter sees the channel close, after its health
    // check has named the device's error.
    const LayerCall call;
    if (!health_->usable(call)) return;
    WGPUBufferMapCallbackInfo info{};
    info.mode = WGPUCallbackMode_AllowProcessEvents;
    info.callback = &on_mapped;
    // Ownership passes to on_mapped, which deletes it. The callback runs while events are
    // processed, so a waiter has to keep calling poll. The mapped range starts at offset 0 and
    // covers size bytes.
    info.userdata1 = new MapCallback(std::move(done));
    api_.wgpuBufferMapAsync(handle_of(buffer),
                            mode == MapMode::Read ? WGPUMapMode_Read : WGPUMapMode_Write, 0,
                            static_cast<size_t>(size), info);
  }

  // The bytes can be read only after the callback of map_async has reported success, and only
  // until unmap: the span points straight into the mapping. An empty span means the device is
  // unusable or the library refused the range.
  std::span<const std::uint8_t> mapped_view(GpuBuffer& buffer, std::uint64_t size) override {
    const LayerCall call;
    if (!health_->usable(call)) return {};
    const void* p = api_.wgpuBufferGetConstMappedRange(handle_of(buffer), 0, size);
    if (p == nullptr) return {};
    return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(size)};
  }

  // As mapped_view, but the range has to be mapped for writing. What is written reaches the GPU's
  // side of the buffer at unmap, so unmap must come before the buffer is used in a submission.
  std::span<std::uint8_t> mapped_write_view(GpuBuffer& buffer, std::uint64_t size) override {
    const LayerCall call;
    if (!health_->usable(call)) return {};
    void* p = api_.wgpuBufferGetMappedRange(handle_of(buffer), 0, size);
    if (p == nullptr) return {};
    return {static_cast<std::uint8_t*>(p), static_cast<std::size_t>(size)};
  }

  DeviceLimits limits() const override {
    WGPULimits l = WGPU_LIMITS_INIT;
    DeviceLimits out;
    // On failure the caller gets a default-constructed DeviceLimits and no error. The health is
    // not consulted, so a faulted device is still asked.
    if (const LayerCall call; !call || api_.wgpuDeviceGetLimits(device_, &l) != WGPUStatus_Success)
      return out;
    out.max_storage_buffer_binding_size = l.maxStorageBufferBindingSize;
    out.max_buffer_size = l.maxBufferSize;
    out.max_compute_workgroups_per_dimension = l.maxComputeWorkgroupsPerDimension;
    out.min_storage_buffer_offset_alignment = l.minStorageBufferOffsetAlignment;
    return out;
  }

  void unmap(GpuBuffer& buffer) override {
    if (const LayerCall call; health_->usable(call)) api_.wgpuBufferUnmap(handle_of(buffer));
  }

  // Drives the deferred answers: the device poll advances finished work without waiting, and
  // processing the events then runs the callbacks given to map_async and on_submitted_work_done.
  // Its order matters, as work found finished by the poll can be reported in the same call.
  void poll() override {
    const LayerCall call;
    if (!call) return;
    // The library ends the process when polling a lost device fails; the
    // events alone still deliver the loss report. A lost device runs
    // nothing more.
    if (!health_->faulted.load(std::memory_order_acquire))
      api_.wgpuDevicePoll(device_, false, nullptr);
    api_.wgpuInstanceProcessEvents(instance_);
  }

  // When the device is unusable, done is dropped without being called, so a waiter must not rely
  // on it alone and has to watch for the device's error as well.
  void on_submitted_work_done(std::function<void()> done) override {
    const LayerCall call;
    if (!health_->usable(call)) return;
    WGPUQueueWorkDoneCallbackInfo info{};
    info.mode = WGPUCallbackMode_AllowProcessEvents;
    info.callback = &on_work_done;
    info.userdata1 = new std::function<void()>(std::move(done));
    api_.wgpuQueueOnSubmittedWorkDone(queue_, info);
  }

  void destroy() override {
    const LayerCall call;
    // The exchange lets only the first caller through and marks the device before it is destroyed,
    // so new work is refused from then on. A device that has already faulted is left as it is.
    if (!call || health_->faulted.exchange(true)) return;
    api_.wgpuDeviceDestroy(device_);
  }

  // The library copies the bytes before it returns, so the caller may reuse them at once. The
  // write takes effect before any command buffer submitted later.
  void write_buffer(GpuBuffer& buffer, std::uint64_t offset,
                    std::span<const std::uint8_t> bytes) override {
    if (const LayerCall call; health_->usable(call))
      api_.wgpuQueueWriteBuffer(queue_, handle_of(buffer), offset, bytes.data(), bytes.size());
  }

  std::unique_ptr<QueueWriteView> write_buffer_view(GpuBuffer& buffer, std::uint64_t offset,
                                                    std::uint64_t size) override {
    // The library has no staging view of its own: the view is host memory
    // handed over as one queue write.
    const LayerCall call;
    if (!health_->usable(call)) return nullptr;
    std::vector<std::uint8_t> bytes;
    // The size is compared with SIZE_MAX first, because the cast would cut a 64-bit size short
    // where size_t has 32 bits. A reservation that fails gives null, which the caller has to check
    // for.
    if (size > SIZE_MAX || !common::try_reserve(bytes, static_cast<std::size_t>(size)))
      return nullptr;
    // The resize fills the memory with zeros, so bytes the caller leaves untouched are written to
    // the buffer as zeros.
    bytes.resize(static_cast<std::size_t>(size));
    return std::make_unique<WgpuWriteView>(api_, health_, queue_, handle_of(buffer), offset,
                                           std::move(bytes));
  }

  // Validation errors raised while the scope is open are kept for pop_validation_scope instead of
  // going to on_uncaptured, so a rejected shader or pipeline does not mark the whole device as
  // faulted. Each push needs its pop, as scopes nest.
  void push_validation_scope() override {
    if (const LayerCall call; health_->usable(call)) api_.wgpuDevicePushErrorScope(device_, WGPUErrorFilter_Validation);
  }

  // Returns nullopt when the scope caught nothing, and otherwise the error text. On an unusable
  // device it returns an error without asking, so objects built in that scope are not taken for
  // valid.
  std::optional<std::string> pop_validation_scope() override {
    const LayerCall call;
    if (!health_->usable(call)) return std::string("the device reported an error");
    struct Answer {
      bool done = false;
      std::optional<std::string> error;
    } answer;
    WGPUPopErrorScopeCallbackInfo info{};
    info.mode = WGPUCallbackMode_AllowProcessEvents;
    info.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message,
                       void* u1, void*) {
      auto* a = static_cast<Answer*>(u1);
      if (status != WGPUPopErrorScopeStatus_Success)
        a->error = common::format("the error scope failed: {}", view(message));
      else if (type != WGPUErrorType_NoError)
        a->error = std::string(view(message));
      a->done = true;
    };
    info.userdata1 = &answer;
    api_.wgpuDevicePopErrorScope(device_, info);
    process_until(api_, instance_, answer.done);
    if (!answer.done) return std::string("the error scope was not answered");
    return answer.error;
  }

  // The WGSL text travels in a chained struct that the library recognises by its sType; both
  // structs live on the stack and are needed only during the call. A source that does not compile
  // can still yield a handle that is not null, so the verdict comes from the validation scope, not
  // from a null test.
  ObjectPtr create_shader_module(std::string_view label, std::string_view wgsl) override {
    const LayerCall call;
    if (!health_->usable(call)) return nullptr;
    WGPUShaderSourceWGSL source{};
    source.chain.sType = WGPUSType_ShaderSourceWGSL;
    source.code = string_view(wgsl);
    WGPUShaderModuleDescriptor d{};
    d.nextInChain = &source.chain;
    d.label = string_view(label);
    return wrap(api_.wgpuDeviceCreateShaderModule(device_, &d), api_.wgpuShaderModuleRelease);
  }

  ObjectPtr create_bind_group_layout(std::string_view label,
                                     std::span<const BindingKind> bindings) override {
    const LayerCall call;
    if (!health_->usable(call)) return nullptr;
    // The entries are value-initialised, which leaves the sampler and texture parts marked as
    // unused; only the buffer part is filled in.
    std::vector<WGPUBindGroupLayoutEntry> entries(bindings.size());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      WGPUBindGroupLayoutEntry& e = entries[i];
      // The position in the span is the binding number: three kinds describe bindings 0, 1 and 2.
      // Reordering them changes what the shader's @binding numbers refer to.
      e.binding = static_cast<std::uint32_t>(i);
      e.visibility = WGPUShaderStage_Compute;
      e.bindingArraySize = 0;
      e.buffer.hasDynamicOffset = false;
      // Zero leaves the minimum size undeclared here, so the library checks the bound size against
      // the shader later instead.
      e.buffer.minBindingSize = 0;
      switch (bindings[i]) {
        case BindingKind::ReadOnlyStorage: e.buffer.type = WGPUBufferBindingType_ReadOnlyStorage; break;
        case BindingKind::Storage: e.buffer.type = WGPUBufferBindingType_Storage; break;
      }
    }
    WGPUBindGroupLayoutDescriptor d{};
    d.label = string_view(label);
    d.entryCount = entries.size();
    d.entries = entries.data();
    return wrap(api_.wgpuDeviceCreateBindGroupLayout(device_, &d),
                api_.wgpuBindGroupLayoutRelease);
  }

  ObjectPtr create_pipeline_layout(std::string_view label, GpuObject& bind_group_layout) override {
    const LayerCall call;
    if (!health_->usable(call)) return nullptr;
    // A named local, because the descriptor takes the address of an array of layouts; here that
    // array has one element.
    WGPUBindGroupLayout bgl = handle_as<WGPUBindGroupLayout>(bind_group_layout);
    WGPUPipelineLayoutDescriptor d{};
    d.label = string_view(label);
    d.bindGroupLayoutCount = 1;
    d.bindGroupLayouts = &bgl;
    d.immediateSize = 0;
    return wrap(api_.wgpuDeviceCreatePipelineLayout(device_, &d), api_.wgpuPipelineLayoutRelease);
  }

  ObjectPtr create_compute_pipeline(std::string_view label, GpuObject& layout,
                                    GpuObject& module) override {
    const LayerCall call;
    if (!health_->usable(call)) return nullptr;
    WGPUComputePipelineDescriptor d{};
    d.label = string_view(label);
    d.layout = handle_as<WGPUPipelineLayout>(layout);
    d.compute.module = handle_as<WGPUShaderModule>(module);
    // The entry point is fixed: a shader module used here has to declare its compute function as
    // "main".
    d.compute.entryPoint = string_view("main");
    d.compute.constantCount = 0;
    d.compute.constants = nullptr;
    return wrap(api_.wgpuDeviceCreateComputePipeline(device_, &d),
                api_.wgpuComputePipelineRelease);
  }

  ObjectPtr create_bind_group(std::string_view label, GpuObject& layout,
                              std::span<const BufferBinding> bindings) override {
    const LayerCall call;
    if (!health_->usable(call)) return nullptr;
    std::vector<WGPUBindGroupEntry> entries(bindings.size());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      // Numbered by position like the layout's entries, so both spans must list the buffers in the
      // same order. With {a, 0, 256} and {b, 512, 64}, binding 0 sees the first 256 bytes of a and
      // binding 1 sees 64 bytes of b from offset 512. An offset has to be a multiple of
      // min_storage_buffer_offset_alignment.
      entries[i].binding = static_cast<std::uint32_t>(i);
      entries[i].buffer = handle_of(*bindings[i].buffer);
      entries[i].offset = bindings[i].offset;
      entries[i].size = bindings[i].size;
    }
    WGPUBindGroupDescriptor d{};
    d.label = string_view(label);
    d.layout = handle_as<WGPUBindGroupLayout>(layout);
    d.entryCount = entries.size();
    d.entries = entries.data();
    return wrap(api_.wgpuDeviceCreateBindGroup(device_, &d), api_.wgpuBindGroupRelease);
  }

  std::unique_ptr<GpuCommandEncoder> create_command_encoder(std::string_view label) override {
    const LayerCall call;
    if (!health_->usable(call)) return nullptr;
    WGPUCommandEncoderDescriptor d{};
    d.label = string_view(label);
    WGPUCommandEncoder e = api_.wgpuDeviceCreateCommandEncoder(device_, &d);
    if (e == nullptr) return nullptr;
    return std::make_unique<WgpuEncoder>(api_, e);
  }

  // Goes through submit_all with a single encoder, so both ways of submitting keep the same health
  // checks.
  void submit(std::unique_ptr<GpuCommandEncoder> encoder) override {
    std::vector<std::unique_ptr<GpuCommandEncoder>> one;
    one.push_back(std::move(encoder));
    submit_all(std::move(one));
  }

  // A device that reported an error gets nothing: the library ends the
  // process on a submission that refers to anything invalid. The encoders
  // are finished first, since finishing reports their own errors.
  void submit_all(std::vector<std::unique_ptr<GpuCommandEncoder>> encoders) override {
    const LayerCall call;
    if (!health_->usable(call)) return;
    std::vector<WGPUCommandBuffer> buffers;
    buffers.reserve(encoders.size());
    for (auto& e : encoders)
      if (WGPUCommandBuffer b = static_cast<WgpuEncoder&>(*e).finish(); b != nullptr)
        buffers.push_back(b);
    // The health is read again because finishing an encoder can report an error that marks the
    // device. An empty list is not submitted.
    if (!buffers.empty() && health_->usable(call))
      api_.wgpuQueueSubmit(queue_, buffers.size(), buffers.data());
    // The handles are released whether or not they were submitted; the library keeps submitted
    // work alive by itself.
    for (WGPUCommandBuffer b : buffers) api_.wgpuCommandBufferRelease(b);
  }

 private:
  const WgpuApi& api_;
  WGPUInstance instance_;
  WGPUDevice device_;
  WGPUQueue queue_;
  HealthPtr health_;
};

// ---- adapters -----------------------------------------------------------------

std::string_view adapter_type_name(WGPUAdapterType t) {
  switch (t) {
    case WGPUAdapterType_DiscreteGPU: return "DiscreteGpu";
    case WGPUAdapterType_IntegratedGPU: return "IntegratedGpu";
    case WGPUAdapterType_CPU: return "Cpu";
    default: return "Other";
  }
}

std::string_view backend_type_name(WGPUBackendType t) {
  switch (t) {
    case WGPUBackendType_Vulkan: return "Vulkan";
    case WGPUBackendType_Metal: return "Metal";
    case WGPUBackendType_D3D12: return "Dx12";
    // Desktop OpenGL and OpenGL ES are reported under one name, just as one bit in WGPU_BACKEND
    // selects both.
    case WGPUBackendType_OpenGL:
    case WGPUBackendType_OpenGLES: return "Gl";
    case WGPUBackendType_WebGPU: return "BrowserWebGpu";
    default: return "Noop";
  }
}

std::string_view lost_reason_name(WGPUDeviceLostReason r) {
  switch (r) {
    case WGPUDeviceLostReason_Destroyed: return "Destroyed";
    case WGPUDeviceLostReason_CallbackCancelled: return "CallbackCancelled";
    case WGPUDeviceLostReason_FailedCreation: return "FailedCreation";
    default: return "Unknown";
  }
}

// What the device's callbacks read: the caller's callbacks and the health
// they mark first.
struct DeviceEvents {
  DeviceCallbacks callbacks;
  HealthPtr health;
};

void on_lost(WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message, void* u1,
             void*) {
  const auto* events = static_cast<const DeviceEvents*>(u1);
  // The mark comes before the caller's callback, so whatever that callback does or wakes already
  // finds the device unusable. The name and message are views, good only during the callback.
  events->health->faulted.store(true, std::memory_order_release);
  if (events->callbacks.lost) events->callbacks.lost(lost_reason_name(reason), view(message));
}

void on_uncaptured(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void* u1,
                   void*) {
  const auto* events = static_cast<const DeviceEvents*>(u1);
  // An error that no scope caught is final for this device, whatever its type: it is marked first
  // and then reported. For lack of memory the caller gets a fixed text instead of the library's
  // message, so it can be recognised by comparison.
  events->health->faulted.store(true, std::memory_order_release);
  if (!events->callbacks.uncaptured) return;
  events->callbacks.uncaptured(type == WGPUErrorType_OutOfMemory ? std::string("Out of Memory")
                                                                 : std::string(view(message)));
}

class WgpuAdapter final : public GpuAdapter {
 public:
  WgpuAdapter(const WgpuApi& api, WGPUInstance instance, WGPUAdapter adapter)
      : api_(api), instance_(instance), adapter_(adapter) {}
  ~WgpuAdapter() override {
    if (const LayerCall call; adapter_ != nullptr && call) api_.wgpuAdapterRelease(adapter_);
  }

  // Returns a default-constructed AdapterInfo when the layer may not be called or the query fails.
  // Note the crossed fields: vendor takes the numeric id, while driver takes the library's vendor
  // text.
  AdapterInfo info() const override {
    WGPUAdapterInfo raw{};
    AdapterInfo out;
    if (const LayerCall call; !call || api_.wgpuAdapterGetInfo(adapter_, &raw) != WGPUStatus_Success)
      return out;
    out.name = view(raw.device);
    out.vendor = raw.vendorID;
    out.device = raw.deviceID;
    out.device_type = adapter_type_name(raw.adapterType);
    out.driver = view(raw.vendor);
    out.driver_info = view(raw.description);
    out.backend = backend_type_name(raw.backendType);
    // Frees the strings that the views above point into, so it has to stay after the last use of
    // raw's text.
    api_.wgpuAdapterInfoFreeMembers(raw);
    return out;
  }

  bool has_mappable_primary_buffers() const override {
    const auto feature = static_cast<WGPUFeatureName>(WGPUNativeFeature_MappablePrimaryBuffers);
    const LayerCall call;
    // The order of the operands matters: without an admitted call the library is not asked, and
    // the answer is false.
    return call && api_.wgpuAdapterHasFeature(adapter_, feature) != 0;
  }

  DeviceOrError request_device(std::string_view label, bool mappable_primary,
                               DeviceCallbacks callbacks) override {
    const LayerCall call;
    if (!call) return {nullptr, DEVICE_CLOSED_FOR_EXIT};
    // Read by the callbacks for as long as the device exists: the process.
    auto* events = new DeviceEvents{std::move(callbacks), std::make_shared<DeviceHealth>()};
    const WGPUFeatureName feature =
        static_cast<WGPUFeatureName>(WGPUNativeFeature_MappablePrimaryBuffers);
    WGPUDeviceDescriptor d{};
    d.label = string_view(label);
    // The feature is an optional one, and asking for it on an adapter without it makes the request
    // fail; has_mappable_primary_buffers tells beforehand.
    d.requiredFeatureCount = mappable_primary ? 1 : 0;
    d.requiredFeatures = mappable_primary ? &feature : nullptr;
    d.requiredLimits = nullptr;  // the layer's defaults
    d.defaultQueue.label = string_view(label);
    d.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowProcessEvents;
    d.deviceLostCallbackInfo.callback = &on_lost;
    // Both callbacks share one DeviceEvents, and the device built below shares its health. That
    // link is how a loss or an uncaptured error stops later calls on the device.
    d.deviceLostCallbackInfo.userdata1 = events;
    d.uncapturedErrorCallbackInfo.callback = &on_uncaptured;
    d.uncapturedErrorCallbackInfo.userdata1 = events;

    struct Answer {
      bool done = false;
      WGPUDevice device = nullptr;
      std::string error;
    } answer;
    WGPURequestDeviceCallbackInfo info{};
    info.mode = WGPUCallbackMode_AllowProcessEvents;
    info.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message,
                       void* u1, void*) {
      auto* a = static_cast<Answer*>(u1);
      if (status == WGPURequestDeviceStatus_Success) a->device = device;
      else a->error = std::string(view(message));
      a->done = true;
    };
    info.userdata1 = &answer;
    api_.wgpuAdapterRequestDevice(adapter_, &d, info);
    process_until(api_, instance_, answer.done);
    if (!answer.done) return {nullptr, "the device request was not answered"};
    if (answer.device == nullptr)
      return {nullptr, answer.error.empty() ? "the device request failed" : answer.error};
    return {std::make_unique<WgpuDevice>(api_, instance_, answer.device, events->health), {}};
  }

 private:
  const WgpuApi& api_;
  WGPUInstance instance_;
  WGPUAdapter adapter_;
};

// ---- instance -----------------------------------------------------------------

class WgpuInstance final : public GpuInstance {
 public:
  WgpuInstance(const WgpuApi& api, WGPUInstance instance, WGPUInstanceBackend requested,
               WGPUInstanceBackend opened)
      : api_(api), instance_(instance), requested_(requested), opened_(opened) {}
  // Like the device, the instance lives for the process.

  std::string requested_backends() const override { return backends_debug(requested_); }
  // Reports the fixed set of back ends this layer drives, not the one that was opened, so it does
  // not change with the environment or with the adapters found.
  std::string enabled_backends() const override { return backends_debug(DRIVEN_BACKENDS); }

  std::vector<std::shared_ptr<GpuAdapter>> enumerate_adapters() override {
    std::vector<std::shared_ptr<GpuAdapter>> out;
    const LayerCall call;
    if (instance_ == nullptr || !call) return out;
    WGPUInstanceEnumerateAdapterOptions opts{};
    opts.backends = opened_;
    // Asked twice: with a null array the library only returns the count, then it fills an array of
    // that size. Each handle goes into a WgpuAdapter, which releases it.
    const std::size_t n = api_.wgpuInstanceEnumerateAdapters(instance_, &opts, nullptr);
    std::vector<WGPUAdapter> raw(n, nullptr);
    const std::size_t got =
        n == 0 ? 0 : api_.wgpuInstanceEnumerateAdapters(instance_, &opts, raw.data());
    for (std::size_t i = 0; i < got && i < n; ++i)
      out.push_back(std::make_shared<WgpuAdapter>(api_, instance_, raw[i]));
    return out;
  }

  std::shared_ptr<GpuAdapter> request_adapter() override {
    const LayerCall call;
    if (instance_ == nullptr || !call) return nullptr;
    WGPURequestAdapterOptions opts{};
    opts.featureLevel = WGPUFeatureLevel_Core;
    opts.powerPreference = WGPUPowerPreference_HighPerformance;
    opts.forceFallbackAdapter = false;
    // Leaves the choice of back end to the library, within those the instance was created with.
    opts.backendType = WGPUBackendType_Undefined;
    opts.compatibleSurface = nullptr;
    struct Answer {
      bool done = false;
      WGPUAdapter adapter = nullptr;
    } answer;
    WGPURequestAdapterCallbackInfo info{};
    info.mode = WGPUCallbackMode_AllowProcessEvents;
    info.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView,
                       void* u1, void*) {
      auto* a = static_cast<Answer*>(u1);
      if (status == WGPURequestAdapterStatus_Success) a->adapter = adapter;
      a->done = true;
    };
    info.userdata1 = &answer;
    api_.wgpuInstanceRequestAdapter(instance_, &opts, info);
    process_until(api_, instance_, answer.done);
    if (answer.adapter == nullptr) return nullptr;
    return std::make_shared<WgpuAdapter>(api_, instance_, answer.adapter);
  }

 private:
  const WgpuApi& api_;
  WGPUInstance instance_;  // null when the requested set is empty
  WGPUInstanceBackend requested_;
  WGPUInstanceBackend opened_;  // the part of the request the instance drives
};

// The back-end set travels in a chained extension struct. The set must not be empty, since the
// library would read that as all back ends; the caller makes sure of it.
WGPUInstance create_instance(const WgpuApi& api, WGPUInstanceBackend backends) {
  WGPUInstanceExtras extras{};
  extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
  extras.backends = backends;
  extras.flags = WGPUInstanceFlag_Default | WGPUInstanceFlag_WithEnv;
  extras.gles3MinorVersion = gles_minor_from_env();
  WGPUInstanceDescriptor d{};
  d.nextInChain = &extras.chain;
  return api.wgpuCreateInstance(&d);
}

std::size_t adapter_count(const WgpuApi& api, WGPUInstance instance, WGPUInstanceBackend backends) {
  WGPUInstanceEnumerateAdapterOptions opts{};
  opts.backends = backends;
  // The null array means only a count comes back, so there are no adapter handles to release.
  return api.wgpuInstanceEnumerateAdapters(instance, &opts, nullptr);
}

}  // namespace

InstanceOrError open_wgpu_instance() {
  // Mesa's device-selection layer prints a warning about the runtime folder
  // to the terminal when the Vulkan instance is made; a library user should
  // see nothing. A value the user set stays.
  setenv("NODEVICE_SELECT", "1", 0);
  // Has to come before the LayerCall below: until the id is stored, owned_here is false and the
  // call would be refused.
  owner_pid.store(getpid(), std::memory_order_relaxed);
  // The drivers start threads of their own; a forked child has none of them.
  common::mark_threads_started();
  const LayerCall call;
  if (!call) return {nullptr, DEVICE_CLOSED_FOR_EXIT};
  std::string error;
  const WgpuApi* api = wgpu_api(&error);
  if (api == nullptr) return {nullptr, error};
  const WGPUInstanceBackend requested = requested_from_env();
  // The layer reads an empty set as "all"; an empty request asks for nothing.
  WGPUInstance instance = nullptr;
  WGPUInstanceBackend opened = requested;
  // A driver, once loaded, stays in the process with its threads and exit
  // handlers (the OpenGL one's fail in a forked child). Only the driver of
  // the device in use is loaded: OpenGL only when no other requested back
  // end has an adapter.
  const WGPUInstanceBackend without_gl = requested & ~WGPUInstanceBackend_GL;
  // True only when OpenGL is requested together with another back end. Vulkan with GL first tries
  // Vulkan alone; if that finds an adapter, opened becomes Vulkan and the OpenGL driver stays
  // unloaded. GL alone gives an empty without_gl, and Vulkan alone gives without_gl equal to
  // requested: both skip to the creation below.
  if (without_gl != 0 && without_gl != requested) {
    instance = create_instance(*api, without_gl);
    if (instance != nullptr && adapter_count(*api, instance, without_gl) > 0) {
      opened = without_gl;
    } else if (instance != nullptr) {
      // The first instance found no adapter. It is released and cleared so that the next step
      // creates one with the full request, OpenGL included, while opened keeps its initial value.
      api->wgpuInstanceRelease(instance);
      instance = nullptr;
    }
  }
  if (instance == nullptr && requested != 0) {
    instance = create_instance(*api, requested);
    if (instance == nullptr) return {nullptr, "the GPU layer refused to create an instance"};
  }
  // An empty request arrives here with a null instance and is not an error: the object still
  // reports its back-end names, lists no adapters and returns null from request_adapter.
  return {std::make_unique<WgpuInstance>(*api, instance, requested, opened), {}};
}

}  // namespace quarne::compute::pool_gpu

#endif
