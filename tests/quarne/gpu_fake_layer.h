// A GPU layer without a GPU: buffers in host memory, mappings that complete,
// fail or hang as a test says, shaders that run as host functions named by
// their pipeline's label, and a clock that only moves when slept on.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/layer.h"

namespace quarne::compute::pool_gpu::testing {

// The storage starts zeroed, because the vector is built from a size alone. The usage flags are
// only handed to the base class; the fake device does not consult them, so a wrong usage goes
// unnoticed in these tests.
class FakeBuffer final : public GpuBuffer {
 public:
  FakeBuffer(std::string_view label, std::uint64_t size, std::uint32_t usage)
      : GpuBuffer(std::string(label), size, usage), bytes(static_cast<std::size_t>(size)) {}
  std::vector<std::uint8_t> bytes;
};

// Read by FakeDevice::poll. Complete and Error call the mapping's callback, without and with an
// error text. Drop destroys the callback uncalled, yet callbacks for submitted work still run.
// Never leaves both kinds queued.
enum class MapOutcome { Complete, Never, Error, Drop };

// Every layer object of the fake: its label, and what a pipeline runs or a
// bind group binds.
struct FakeObject final : GpuObject {
  // For a pipeline this is the key into FakeDevice::kernels, so a test must register its kernel
  // under exactly the label the code under test gives the pipeline.
  std::string label;
  std::vector<BufferBinding> bindings;
};

// A shader body: the bound buffers and the workgroup counts.
using FakeKernel = std::function<void(std::vector<FakeBuffer*>& bound, std::uint32_t x,
                                      std::uint32_t y, std::uint32_t z)>;

// Staged bytes reach the buffer only when the view is destroyed. The whole range is copied, so
// bytes the caller forgot to fill arrive as 0xCD instead of a harmless-looking zero. The view
// holds a reference, so the buffer must outlive it.
class FakeWriteView final : public QueueWriteView {
 public:
  FakeWriteView(FakeBuffer& b, std::uint64_t offset, std::uint64_t size)
      : buffer_(b), offset_(offset), bytes_(static_cast<std::size_t>(size), 0xCD) {}
  // A submit made while the view is still alive runs its commands on the old contents. Offset and
  // size are not checked against the buffer.
  ~FakeWriteView() override {
    std::copy(bytes_.begin(), bytes_.end(), buffer_.bytes.begin() + static_cast<long>(offset_));
  }
  std::span<std::uint8_t> bytes() override { return bytes_; }

 private:
  FakeBuffer& buffer_;
  std::uint64_t offset_;
  std::vector<std::uint8_t> bytes_;
};

// Recording only queues closures; submit runs them. Copies, clears and pass labels are logged
// while recording, but dispatches and pipeline labels only when the closure runs, so an encoder
// that is dropped unsubmitted raises the first group and not the second. The pointers start null
// and are wired by FakeDevice::create_command_encoder; recording without them would dereference
// null.
class FakeEncoder final : public GpuCommandEncoder {
 public:
  std::vector<std::function<void()>> commands;
  std::map<std::string, FakeKernel>* kernels = nullptr;
  int* dispatches = nullptr;
  int* clears = nullptr;
  std::vector<std::string>* dispatched = nullptr;
  std::vector<std::string>* passes = nullptr;
  std::vector<std::uint64_t>* copies = nullptr;

  void copy_buffer_to_buffer(GpuBuffer& s, std::uint64_t so, GpuBuffer& d, std::uint64_t doff,
                             std::uint64_t size) override {
    copies->push_back(size);
    // Captures the buffers by reference, so they must stay alive until submit. The memcpy needs
    // both ranges in bounds and, within one buffer, not overlapping.
    commands.push_back([&s, &d, so, doff, size] {
      auto& src = static_cast<FakeBuffer&>(s).bytes;
      auto& dst = static_cast<FakeBuffer&>(d).bytes;
      std::memcpy(dst.data() + doff, src.data() + so, static_cast<std::size_t>(size));
    });
  }
  void clear_buffer(GpuBuffer& b, std::uint64_t offset, std::uint64_t size) override {
    ++*clears;
    commands.push_back([&b, offset, size] {
      auto& bytes = static_cast<FakeBuffer&>(b).bytes;
      std::fill_n(bytes.begin() + static_cast<long>(offset), static_cast<long>(size), 0);
    });
  }
  void dispatch(GpuObject& pipeline, GpuObject& group, std::uint32_t x, std::uint32_t y,
                std::uint32_t z, std::string_view pass_label = {}) override {
    passes->emplace_back(pass_label);
    auto* p = static_cast<FakeObject*>(&pipeline);
    auto* g = static_cast<FakeObject*>(&group);
    // Holds the encoder, pipeline and bind group as plain pointers; all three must live until the
    // command has run.
    commands.push_back([this, p, g, x, y, z] {
      // Counted before the kernel lookup, so a pipeline without a host function still shows up in
      // the counters and merely leaves its buffers unchanged. The lookup happens at run time, so a
      // kernel may be registered after recording.
      ++*dispatches;
      dispatched->push_back(p->label);
      auto it = kernels->find(p->label);
      if (it == kernels->end()) return;
      std::vector<FakeBuffer*> bound;
      // Kernels receive whole buffers, in the order of the bind group's list and not by binding
      // number.
      for (const BufferBinding& b : g->bindings) bound.push_back(static_cast<FakeBuffer*>(b.buffer));
      it->second(bound, x, y, z);
    });
  }
};

class FakeDevice final : public GpuDevice {
 public:
  MapOutcome outcome = MapOutcome::Complete;
  int polls = 0;
  // With 2, the first two polls finish nothing and the third does.
  int busy_polls = 0;  // polls that pass before the device finishes anything
  // Checked before busy_polls, so the countdown stands still while this holds.
  std::function<bool()> busy_while;  // while it holds, polls finish nothing
  int buffers_made = 0;
  int unmaps = 0;
  bool destroyed = false;
  bool foreign = false;  // made by another process (a forked child's parent)
  bool refuse_views = false;           // write_buffer_view gives none
  bool refuse_mapped_view = false;     // mapped_view gives no bytes
  std::vector<std::uint64_t> mapped_sizes;
  // The text is left in the innermost validation scope; see create_shader_module.
  std::string refuse_shader;           // non-empty: every shader module fails with it
  int modules_made = 0;
  int writes = 0;                      // plain writes and views
  int submits = 0;
  int dispatches = 0;
  int clears = 0;  // clear-buffer commands recorded
  std::vector<std::string> dispatched;  // pipeline labels, in the order they ran
  std::vector<std::string> passes;      // compute pass labels, in the order recorded
  std::vector<std::uint64_t> copies;    // buffer-to-buffer copy sizes, in the order recorded
  std::map<std::string, FakeKernel> kernels;  // by pipeline label
  DeviceLimits device_limits;

  BufferPtr create_buffer(std::string_view label, std::uint64_t size,
                          std::uint32_t usage) override {
    ++buffers_made;
    return std::make_unique<FakeBuffer>(label, size, usage);
  }
  // Only queues the callback. It fires from poll or complete_pending, never from inside this call,
  // so a caller that does not poll waits forever.
  void map_async(GpuBuffer&, MapMode, std::uint64_t size, MapCallback done) override {
    mapped_sizes.push_back(size);
    pending_.push_back(std::move(done));
  }
  // Hands out the buffer's own storage without checking that a mapping completed. An empty span
  // stands for a failed view.
  std::span<const std::uint8_t> mapped_view(GpuBuffer& b, std::uint64_t size) override {
    if (refuse_mapped_view) return {};
    return {static_cast<FakeBuffer&>(b).bytes.data(), static_cast<std::size_t>(size)};
  }
  std::span<std::uint8_t> mapped_write_view(GpuBuffer& b, std::uint64_t size) override {
    if (refuse_mapped_view) return {};
    return {static_cast<FakeBuffer&>(b).bytes.data(), static_cast<std::size_t>(size)};
  }
  DeviceLimits limits() const override { return device_limits; }
  void unmap(GpuBuffer&) override { ++unmaps; }
  void poll() override {
    ++polls;
    // A device that never answers never finishes what it was given; a busy
    // one finishes after that many more polls.
    if (outcome == MapOutcome::Never) return;
    if (busy_while && busy_while()) return;
    if (busy_polls > 0) {
      --busy_polls;
      return;
    }
    // Taken out of the member first, since a callback may request another mapping, and growing the
    // vector during the loop would invalidate it. Such a new request waits for the next poll.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& cb : pending) {
      if (outcome == MapOutcome::Complete) cb(std::nullopt);
      else if (outcome == MapOutcome::Error) cb(std::string("BufferAsyncError { status: Error }"));
      // Drop: the callback goes away unsent.
    }
    // Runs after the mapping callbacks and whatever their outcome was. Work-done callbacks that a
    // mapping callback has just added are therefore still served in this same poll.
    auto done = std::move(work_done_);
    work_done_.clear();
    for (auto& cb : done) cb();
  }
  void on_submitted_work_done(std::function<void()> done) override {
    work_done_.push_back(std::move(done));
  }
  void destroy() override { destroyed = true; }
  bool made_by_this_process() const override { return !foreign; }

  void write_buffer(GpuBuffer& b, std::uint64_t offset,
                    std::span<const std::uint8_t> bytes) override {
    ++writes;
    auto& dst = static_cast<FakeBuffer&>(b).bytes;
    std::copy(bytes.begin(), bytes.end(), dst.begin() + static_cast<long>(offset));
  }
  std::unique_ptr<QueueWriteView> write_buffer_view(GpuBuffer& b, std::uint64_t offset,
                                                    std::uint64_t size) override {
    if (refuse_views) return nullptr;
    // Counted when the view is handed out, before its bytes land; a refused view is not counted.
    ++writes;
    return std::make_unique<FakeWriteView>(static_cast<FakeBuffer&>(b), offset, size);
  }
  void push_validation_scope() override { scopes_.emplace_back(); }
  std::optional<std::string> pop_validation_scope() override {
    // Scopes nest, and the last one opened is closed first. Popping with none open is undefined
    // behaviour, so pushes and pops must pair up.
    auto e = scopes_.back();
    scopes_.pop_back();
    return e;
  }
  ObjectPtr create_shader_module(std::string_view label, std::string_view) override {
    ++modules_made;
    // Keeps only the first error of the innermost scope, and records nothing when no scope is
    // open. The module is returned either way, so the caller learns of the failure only by popping
    // the scope.
    if (!refuse_shader.empty() && !scopes_.empty() && !scopes_.back()) scopes_.back() = refuse_shader;
    return object(label);
  }
  ObjectPtr create_bind_group_layout(std::string_view label,
                                     std::span<const BindingKind>) override {
    return object(label);
  }
  ObjectPtr create_pipeline_layout(std::string_view label, GpuObject&) override {
    return object(label);
  }
  ObjectPtr create_compute_pipeline(std::string_view label, GpuObject&, GpuObject&) override {
    return object(label);
  }
  ObjectPtr create_bind_group(std::string_view label, GpuObject&,
                              std::span<const BufferBinding> bindings) override {
    auto o = std::make_shared<FakeObject>();
    o->label = std::string(label);
    // The list is copied because the caller's span may be gone by the time the dispatch runs.
    o->bindings.assign(bindings.begin(), bindings.end());
    return o;
  }
  std::unique_ptr<GpuCommandEncoder> create_command_encoder(std::string_view) override {
    // The encoder points into this device's fields, so the device must outlive it.
    auto e = std::make_unique<FakeEncoder>();
    e->kernels = &kernels;
    e->dispatches = &dispatches;
    e->clears = &clears;
    e->dispatched = &dispatched;
    e->passes = &passes;
    e->copies = &copies;
    return e;
  }
  void submit(std::unique_ptr<GpuCommandEncoder> encoder) override {
    ++submits;
    // Everything runs here, synchronously and in recorded order, so results are in the buffers on
    // return. Work-done callbacks still wait for a poll.
    for (auto& c : static_cast<FakeEncoder&>(*encoder).commands) c();
  }
  void submit_all(std::vector<std::unique_ptr<GpuCommandEncoder>> encoders) override {
    // One submission however many encoders are passed, which lets a test tell batching from
    // separate submits.
    ++submits;
    for (auto& e : encoders)
      for (auto& c : static_cast<FakeEncoder&>(*e).commands) c();
  }
  // Runs the callback of pending mapping `i` now, whatever the outcome.
  void complete_pending(std::size_t i, std::optional<std::string> error = std::nullopt) {
    // Throws std::out_of_range when no such mapping is pending. The entry is erased before the
    // call, so the callback may queue new mappings; later indices move down, and the old 1 becomes
    // 0 once 0 is completed.
    auto done = std::move(pending_.at(i));
    pending_.erase(pending_.begin() + static_cast<long>(i));
    done(std::move(error));
  }

 private:
  static ObjectPtr object(std::string_view label) {
    auto o = std::make_shared<FakeObject>();
    o->label = std::string(label);
    return o;
  }
  std::vector<MapCallback> pending_;
  std::vector<std::function<void()>> work_done_;
  // One slot per open scope; an empty optional means no error so far.
  std::vector<std::optional<std::string>> scopes_;
};

class FakeClock final : public WaitClock {
 public:
  // Mutable because the clock interface is const. Reading the time does not advance it: a wait
  // loop reaches its deadline only by sleeping, and a sleep of 500 moves 1'000'000 to 1'000'500.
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
  // Borrowed pointer to the last device made, owned by whoever received the request's result; it
  // dangles once that owner is gone. A refused request leaves it as it was.
  FakeDevice* device = nullptr;

  AdapterInfo info() const override { return adapter_info; }
  bool has_mappable_primary_buffers() const override { return mappable_feature; }
  DeviceOrError request_device(std::string_view label, bool mappable,
                               DeviceCallbacks cbs) override {
    // Recorded before the refusal check, so a test can inspect what a failed request asked for.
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
  // Declared before inner, so it is built first and destroyed last, and inner can use it for its
  // whole life.
  FakeClock clock;
  // Owned by inner through the unique_ptr made in the constructor; this copy is for inspecting the
  // fake and must not be deleted. It has to stay ahead of inner, whose initializer reads it.
  FakeDevice* device;
  GpuInner inner;

  explicit FakeGpu(bool mappable = false)
      : device(new FakeDevice),
        inner(std::unique_ptr<GpuDevice>(device), mappable, std::make_shared<GpuFailureSlot>(),
              clock) {}
};

}  // namespace quarne::compute::pool_gpu::testing
