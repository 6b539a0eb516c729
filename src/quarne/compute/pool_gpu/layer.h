// The GPU compute layer as the back end sees it: an instance that lists and
// picks adapters, a device with its queue, and buffers. The real layer is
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
inline constexpr std::uint32_t USAGE_UNIFORM = 0x40;
inline constexpr std::uint32_t USAGE_STORAGE = 0x80;

enum class MapMode : std::uint8_t { Read, Write };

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

// Called once with none on success or the layer's mapping error in debug
// form. Dropping it without a call means the layer gave up on the mapping.
using MapCallback = std::function<void(std::optional<std::string> error)>;

// A device and its one queue.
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
  virtual void unmap(GpuBuffer& buffer) = 0;
  // Runs finished work's callbacks without blocking.
  virtual void poll() = 0;
  virtual void destroy() = 0;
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
