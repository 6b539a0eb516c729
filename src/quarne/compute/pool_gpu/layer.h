// The GPU compute layer as the back end sees it: an instance that lists and
// picks adapters, a device with its queue, buffers, compiled shaders and
// pipelines, bind groups and recorded commands. The real layer is
// loaded at run time (wgpu_layer.h); tests put a fake behind the same
// interface, so everything above it runs without a GPU.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarne::compute::pool_gpu {

// Buffer usage flags, as the layer numbers them.
inline constexpr std::uint32_t USAGE_MAP_READ = 0x1;
inline constexpr std::uint32_t USAGE_MAP_WRITE = 0x2;
inline constexpr std::uint32_t USAGE_COPY_SRC = 0x4;
inline constexpr std::uint32_t USAGE_COPY_DST = 0x8;
inline constexpr std::uint32_t USAGE_STORAGE = 0x80;

// Parameter blocks are read-only storage, never uniform buffers: a software
// device may compile a variant of a shader for the uniform values its
// branches read at every dispatch and keep each one as long as the pipeline,
// which the cache keeps for the process.
inline constexpr std::uint32_t USAGE_PARAMS = USAGE_STORAGE | USAGE_COPY_DST;

enum class MapMode : std::uint8_t { Read, Write };

// The device limits the native paths plan against; the defaults are the
// layer's default limits, which the device is requested with.
struct DeviceLimits {
  std::uint64_t max_storage_buffer_binding_size = 134'217'728;
  std::uint64_t max_buffer_size = 268'435'456;
  std::uint32_t max_compute_workgroups_per_dimension = 65'535;
  std::uint32_t min_storage_buffer_offset_alignment = 256;
  bool operator==(const DeviceLimits&) const = default;
};

// What the layer tells about one adapter.
struct AdapterInfo {
  std::string name;
  std::uint32_t vendor = 0;
  std::uint32_t device = 0;
  std::string device_type;  // "DiscreteGpu", "IntegratedGpu", "Cpu", "Other"
  std::string driver;
  std::string driver_info;
  std::string backend;  // "Vulkan", "Gl", "Metal", ...

  // The record in the layer's debug form, as logs and errors show it.
  std::string debug() const;
};

class GpuBuffer {
 public:
  GpuBuffer(std::string label, std::uint64_t size, std::uint32_t usage)
      : label_(std::move(label)), size_(size), usage_(usage) {}
  virtual ~GpuBuffer() = default;
  GpuBuffer(const GpuBuffer&) = delete;
  GpuBuffer& operator=(const GpuBuffer&) = delete;

  const std::string& label() const { return label_; }
  std::uint64_t size() const { return size_; }
  std::uint32_t usage() const { return usage_; }

 private:
  std::string label_;
  std::uint64_t size_;
  std::uint32_t usage_;
};

using BufferPtr = std::unique_ptr<GpuBuffer>;

// A shader module, layout, pipeline or bind group, released with its last
// reference.
class GpuObject {
 public:
  virtual ~GpuObject() = default;
};
using ObjectPtr = std::shared_ptr<GpuObject>;

// The kind of one buffer binding of a bind-group layout, visible to the
// compute stage, without dynamic offset or minimum size.
enum class BindingKind : std::uint8_t { ReadOnlyStorage, Storage };

// Bytes offset..offset+size of a buffer bound at the binding of its index.
struct BufferBinding {
  GpuBuffer* buffer = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Writable staging memory of a queue write: its bytes land in the buffer at
// the given offset when the view is dropped, before the next submission.
class QueueWriteView {
 public:
  virtual ~QueueWriteView() = default;
  virtual std::span<std::uint8_t> bytes() = 0;
};

// Commands recorded for one submission.
class GpuCommandEncoder {
 public:
  virtual ~GpuCommandEncoder() = default;
  virtual void copy_buffer_to_buffer(GpuBuffer& source, std::uint64_t source_offset,
                                     GpuBuffer& destination, std::uint64_t destination_offset,
                                     std::uint64_t size) = 0;
  // Zeroes size bytes of the buffer from the offset (both multiples of 4).
  virtual void clear_buffer(GpuBuffer& buffer, std::uint64_t offset, std::uint64_t size) = 0;
  // One compute pass (labelled when a label is given) with the pipeline,
  // bind group 0 and one dispatch.
  virtual void dispatch(GpuObject& pipeline, GpuObject& bind_group, std::uint32_t x,
                        std::uint32_t y, std::uint32_t z, std::string_view pass_label = {}) = 0;
};

// Called once with none on success or the layer's mapping error in debug
// form. Dropping it without a call means the layer gave up on the mapping.
using MapCallback = std::function<void(std::optional<std::string> error)>;

// A device and its one queue. Once the device has reported an error (an
// uncaptured error, its loss) or was destroyed, the real layer submits and
// writes nothing more to it, and creates nothing on it: the library ends
// the process on a submission that refers to anything invalid.
class GpuDevice {
 public:
  virtual ~GpuDevice() = default;
  virtual BufferPtr create_buffer(std::string_view label, std::uint64_t size,
                                  std::uint32_t usage) = 0;
  // Maps bytes 0..size of the buffer; done runs from a later poll. The caller
  // guarantees 1 <= size <= buffer size.
  virtual void map_async(GpuBuffer& buffer, MapMode mode, std::uint64_t size, MapCallback done) = 0;
  // The mapped bytes 0..size (only after a successful mapping).
  virtual std::span<const std::uint8_t> mapped_view(GpuBuffer& buffer, std::uint64_t size) = 0;
  // The same bytes writable, after a successful write mapping; empty when
  // the layer gives none.
  virtual std::span<std::uint8_t> mapped_write_view(GpuBuffer&, std::uint64_t) { return {}; }
  virtual DeviceLimits limits() const { return {}; }
  virtual void unmap(GpuBuffer& buffer) = 0;
  // Runs finished work's callbacks without blocking.
  virtual void poll() = 0;

  // ---- queue writes
  virtual void write_buffer(GpuBuffer& buffer, std::uint64_t offset,
                            std::span<const std::uint8_t> bytes) = 0;
  // Staging memory for `size` bytes at `offset`; null when the layer cannot
  // provide it.
  virtual std::unique_ptr<QueueWriteView> write_buffer_view(GpuBuffer& buffer,
                                                            std::uint64_t offset,
                                                            std::uint64_t size) = 0;

  // ---- validation scopes: errors of the calls between push and pop are
  // caught; pop blocks until the layer answers and returns the first error's
  // text, or none.
  virtual void push_validation_scope() = 0;
  virtual std::optional<std::string> pop_validation_scope() = 0;

  // ---- shaders and pipelines; null when the layer refuses outright
  virtual ObjectPtr create_shader_module(std::string_view label, std::string_view wgsl) = 0;
  virtual ObjectPtr create_bind_group_layout(std::string_view label,
                                             std::span<const BindingKind> bindings) = 0;
  virtual ObjectPtr create_pipeline_layout(std::string_view label,
                                           GpuObject& bind_group_layout) = 0;
  // Entry point "main", no overridable constants, no pipeline cache.
  virtual ObjectPtr create_compute_pipeline(std::string_view label, GpuObject& layout,
                                            GpuObject& module) = 0;
  virtual ObjectPtr create_bind_group(std::string_view label, GpuObject& layout,
                                      std::span<const BufferBinding> bindings) = 0;

  // ---- commands
  virtual std::unique_ptr<GpuCommandEncoder> create_command_encoder(std::string_view label) = 0;
  virtual void submit(std::unique_ptr<GpuCommandEncoder> encoder) = 0;
  // The encoders' commands in order, as one queue submission.
  virtual void submit_all(std::vector<std::unique_ptr<GpuCommandEncoder>> encoders) {
    for (auto& e : encoders) submit(std::move(e));
  }
  // `done` runs from a later poll once every submission made so far has
  // finished running, or the layer has given up on it (a lost device).
  virtual void on_submitted_work_done(std::function<void()> done) = 0;
  virtual void destroy() = 0;
  // Whether this process made the device. A forked child inherits the
  // parent's handles but not the driver's threads: it must not touch them.
  virtual bool made_by_this_process() const { return true; }
};

// How the device reports trouble after creation; may run on any thread.
struct DeviceCallbacks {
  // reason in debug form ("Unknown", "Destroyed"), then the message.
  std::function<void(std::string_view reason, std::string_view message)> lost;
  // The error's display text.
  std::function<void(std::string text)> uncaptured;
};

class GpuAdapter {
 public:
  virtual ~GpuAdapter() = default;
  virtual AdapterInfo info() const = 0;
  virtual bool has_mappable_primary_buffers() const = 0;
  // The device with label, default limits and, when asked, the
  // mappable-primary-buffers feature; or the layer's error text.
  struct DeviceOrError {
    std::unique_ptr<GpuDevice> device;
    std::string error;
  };
  virtual DeviceOrError request_device(std::string_view label, bool mappable_primary,
                                       DeviceCallbacks callbacks) = 0;
};

class GpuInstance {
 public:
  virtual ~GpuInstance() = default;
  // The back-end set asked for and the one this build drives, in debug form.
  virtual std::string requested_backends() const = 0;
  virtual std::string enabled_backends() const = 0;
  virtual std::vector<std::shared_ptr<GpuAdapter>> enumerate_adapters() = 0;
  // High performance, no forced fallback, no surface; null when none.
  virtual std::shared_ptr<GpuAdapter> request_adapter() = 0;
};

}  // namespace quarne::compute::pool_gpu
