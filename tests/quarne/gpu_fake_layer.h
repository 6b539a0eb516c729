// A GPU layer without a GPU: buffers in host memory, mappings that complete,
// fail or hang as a test says, and a clock that only moves when slept on.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/layer.h"

namespace quarne::compute::pool_gpu::testing {

class FakeBuffer final : public GpuBuffer {
 public:
  FakeBuffer(std::string_view label, std::uint64_t size, std::uint32_t usage)
      : GpuBuffer(std::string(label), size, usage), bytes(static_cast<std::size_t>(size)) {}
  std::vector<std::uint8_t> bytes;
};

enum class MapOutcome { Complete, Never, Error, Drop };

class FakeDevice final : public GpuDevice {
 public:
  MapOutcome outcome = MapOutcome::Complete;
  int polls = 0;
  int buffers_made = 0;
  int unmaps = 0;
  bool destroyed = false;

  BufferPtr create_buffer(std::string_view label, std::uint64_t size,
                          std::uint32_t usage) override {
    ++buffers_made;
    return std::make_unique<FakeBuffer>(label, size, usage);
  }
  void map_async(GpuBuffer&, MapMode, std::uint64_t, MapCallback done) override {
    pending_.push_back(std::move(done));
  }
  std::span<const std::uint8_t> mapped_view(GpuBuffer& b, std::uint64_t size) override {
    return {static_cast<FakeBuffer&>(b).bytes.data(), static_cast<std::size_t>(size)};
  }
  void unmap(GpuBuffer&) override { ++unmaps; }
  void poll() override {
    ++polls;
    if (outcome == MapOutcome::Never) return;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& cb : pending) {
      if (outcome == MapOutcome::Complete) cb(std::nullopt);
      else if (outcome == MapOutcome::Error) cb(std::string("BufferAsyncError { status: Error }"));
      // Drop: the callback goes away unsent.
    }
  }
  void destroy() override { destroyed = true; }

 private:
  std::vector<MapCallback> pending_;
};

class FakeClock final : public WaitClock {
 public:
  mutable std::uint64_t now = 1'000'000;
  mutable std::vector<std::uint64_t> sleeps;
  std::uint64_t now_ns() const override { return now; }
  void sleep_ns(std::uint64_t ns) const override {
    sleeps.push_back(ns);
    now += ns;
  }
};

class FakeAdapter final : public GpuAdapter {
 public:
  AdapterInfo adapter_info;
  bool mappable_feature = false;
  std::string refuse;  // non-empty: the device request fails with it
  // What the last device request was given.
  std::optional<bool> asked_mappable;
  std::string asked_label;
  DeviceCallbacks callbacks;
  FakeDevice* device = nullptr;

  AdapterInfo info() const override { return adapter_info; }
  bool has_mappable_primary_buffers() const override { return mappable_feature; }
  DeviceOrError request_device(std::string_view label, bool mappable,
                               DeviceCallbacks cbs) override {
    asked_label = std::string(label);
    asked_mappable = mappable;
    callbacks = std::move(cbs);
    if (!refuse.empty()) return {nullptr, refuse};
    auto d = std::make_unique<FakeDevice>();
    device = d.get();
    return {std::move(d), {}};
  }
};

class FakeInstance final : public GpuInstance {
 public:
  std::vector<std::shared_ptr<GpuAdapter>> adapters;
  std::shared_ptr<GpuAdapter> requested;  // the request's answer; null: none

  std::string requested_backends() const override { return "Backends(VULKAN | GL)"; }
  std::string enabled_backends() const override { return "Backends(VULKAN | GL)"; }
  std::vector<std::shared_ptr<GpuAdapter>> enumerate_adapters() override { return adapters; }
  std::shared_ptr<GpuAdapter> request_adapter() override { return requested; }
};

inline std::shared_ptr<FakeAdapter> fake_adapter(std::string name, std::string backend,
                                                 std::string type) {
  auto a = std::make_shared<FakeAdapter>();
  a->adapter_info.name = std::move(name);
  a->adapter_info.backend = std::move(backend);
  a->adapter_info.device_type = std::move(type);
  return a;
}

// A device state on a fake device, with the fake clock.
struct FakeGpu {
  FakeClock clock;
  FakeDevice* device;
  GpuInner inner;

  explicit FakeGpu(bool mappable = false)
      : device(new FakeDevice),
        inner(std::unique_ptr<GpuDevice>(device), mappable, std::make_shared<GpuFailureSlot>(),
              clock) {}
};

}  // namespace quarne::compute::pool_gpu::testing
