#include "quarne/compute/pool_gpu/device.h"

#include <unistd.h>

#include "common/format.h"
#include "common/log.h"
#include "quarne/compute/pool_gpu/exit_gate.h"
#include "quarne/compute/pool_gpu/wgpu_layer.h"

namespace quarne::compute::pool_gpu {

namespace {

constexpr std::string_view TARGET = "compute::gpu";

// A text in the layer's debug form: quoted, with quotes and backslashes escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

ZudError init_failed(std::string_view why) {
  return ZudError::value(common::format("GPU device initialization failed: {}", why));
}

}  // namespace

std::string AdapterInfo::debug() const {
  return common::format(
      "AdapterInfo {{ name: {}, vendor: {}, device: {}, device_type: {}, driver: {}, "
      "driver_info: {}, backend: {} }}",
      quoted(name), vendor, device, device_type, quoted(driver), quoted(driver_info), backend);
}

void record_device_lost(GpuFailureSlot& slot, std::string_view reason, std::string_view message) {
  std::string text = common::format("{}: {}", reason, message);
  if (auto g = slot.lock()) (*g)->failure = text;
  ZLOG(Error, TARGET, common::format("[GPU] device lost: {}", text));
}

void record_uncaptured_error(GpuFailureSlot& slot, std::string text) {
  if (auto g = slot.lock()) (*g)->uncaptured = text;
  ZLOG(Error, TARGET, common::format("[GPU] uncaptured device error: {}", text));
}

GpuInner::GpuInner(std::unique_ptr<GpuDevice> device, bool mappable_primary,
                   std::shared_ptr<GpuFailureSlot> slot, const WaitClock& clock)
    : failure_slot(std::move(slot)),
      device_(std::move(device)),
      mappable_primary_(mappable_primary),
      clock_(&clock) {}

Result<std::unique_ptr<GpuInner>> GpuInner::create(GpuInstance& instance, const WaitClock& clock) {
  const auto adapters = instance.enumerate_adapters();
  std::vector<AdapterInfo> infos;
  infos.reserve(adapters.size());
  for (const auto& a : adapters) infos.push_back(a->info());

  std::shared_ptr<GpuAdapter> adapter = instance.request_adapter();
  AdapterInfo info;
  if (adapter) {
    info = adapter->info();
  } else if (!adapters.empty()) {
    adapter = adapters.front();
    info = infos.front();
  } else {
    std::string summary = common::format("enumerated={} adapters=[", infos.size());
    for (std::size_t i = 0; i < infos.size(); ++i) {
      if (i > 0) summary += ", ";
      summary += infos[i].debug();
    }
    summary += "]";
    return fail(ZudError::value(
        common::format("GPU adapter not available: requested={}, enabled={}, {}",
                       instance.requested_backends(), instance.enabled_backends(), summary)));
  }
  ZLOG(Debug, TARGET, common::format("[GPU] adapter selected: {}", info.debug()));

  // Only an integrated GPU shares memory with the host so that its working
  // buffers can be mapped directly.
  const bool mappable = info.backend == "Metal" && info.device_type == "IntegratedGpu" &&
                        adapter->has_mappable_primary_buffers();

  auto slot = std::make_shared<GpuFailureSlot>();
  DeviceCallbacks callbacks;
  callbacks.lost = [slot](std::string_view reason, std::string_view message) {
    record_device_lost(*slot, reason, message);
  };
  callbacks.uncaptured = [slot](std::string text) {
    record_uncaptured_error(*slot, std::move(text));
  };
  auto made = adapter->request_device(DEVICE_LABEL, mappable, std::move(callbacks));
  if (!made.device)
    return fail(init_failed(made.error));
  return std::make_unique<GpuInner>(std::move(made.device), mappable, std::move(slot), clock);
}

Result<GpuInner*> GpuCell::get() {
  // Making the device starts a driver: from the interpreter's exit on, none
  // is started, and the exit waits for one being made.
  std::optional<DeviceWork> making;
  if (!filled_.load(std::memory_order_acquire)) {
    making.emplace(DeviceWorkKind::UntilExitBegins);
    if (!*making) return fail(ZudError::value(DEVICE_CLOSED_FOR_EXIT));
  }
  // The first caller claims the attempt before it starts: a child forked
  // while a parent thread makes the device must not wait for a thread it
  // does not have.
  if (making) {
    const pid_t self = getpid();
    pid_t claimed = 0;
    if (!creator_.compare_exchange_strong(claimed, self) && claimed != self)
      return fail(ZudError::value(std::string(MADE_BY_PARENT)));
  }
  std::call_once(once_, [this] {
    attempts_.fetch_add(1, std::memory_order_acq_rel);
    auto r = factory_();
    if (r) inner_ = std::move(*r);
    else error_ = std::move(r.error());
    filled_.store(true, std::memory_order_release);
  });
  if (error_) return fail(*error_);
  if (!inner_->device().made_by_this_process())
    return fail(ZudError::value(std::string(MADE_BY_PARENT)));
  return inner_.get();
}

namespace {
// Made at load, before any thread can fork, and never destroyed: the device
// outlives every static that might still use it.
GpuCell* const cell = new GpuCell([]() -> Result<std::unique_ptr<GpuInner>> {
  auto opened = open_wgpu_instance();
  if (!opened.instance) return fail(init_failed(opened.error));
  // The instance stays alive with the device for the process, and is
  // never torn down at exit either.
  static GpuInstance* instance = nullptr;
  instance = opened.instance.release();
  return GpuInner::create(*instance);
});
}  // namespace

GpuCell& gpu_cell() { return *cell; }

}  // namespace quarne::compute::pool_gpu
