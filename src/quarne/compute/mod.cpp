#include "quarne/compute/mod.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>

#include "common/checked.h"
#include "common/fork.h"
#include "common/format.h"
#include "common/no_destructor.h"
#include "quarne/compute/pool_cpu/mod.h"
#include "quarne/compute/pool_gpu/mod.h"
#include "quarne/compute/pool_simd/mod.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"
#include "quarne/compute/tracked_mode.h"
#include "quarne/image/materialize.h"

namespace quarne::compute {

// ---- interface defaults ----------------------------------------------------

Result<bool> BackendImpl::supports_for_image(const PipelineOp& op, const raster::DynamicImage&,
                                             const ModeText&) const {
  return supports(op);
}

Result<raster::DynamicImage> BackendImpl::execute_batch_strict(std::span<const PipelineOp> ops,
                                                               const raster::DynamicImage& image,
                                                               const ModeText& mode) const {
  return execute_batch(ops, image, mode);
}

std::optional<std::uint64_t> BackendImpl::dispatch_count(std::span<const PipelineOp>) const {
  return std::nullopt;
}

// ---- pool list ---------------------------------------------------------------

namespace {

// Made at load, before any thread can fork, like the active set below.
const common::NoDestructor<pool_gpu::GpuPool> gpu_pool;
const common::NoDestructor<pool_simd::SimdPool> simd_pool;
const common::NoDestructor<pool_cpu::CpuPool> cpu_pool;
const BackendImpl* const builtin_pools[] = {&*gpu_pool, &*simd_pool, &*cpu_pool};

std::atomic<const std::vector<const BackendImpl*>*> g_pool_override{nullptr};

}  // namespace

std::span<const BackendImpl* const> pools() {
  if (const auto* o = g_pool_override.load(std::memory_order_acquire)) return *o;
  return builtin_pools;
}

const BackendImpl* pool_for(Backend b) {
  for (const BackendImpl* p : pools())
    if (p->name() == b) return p;
  return nullptr;
}

namespace testing {
ScopedPools::ScopedPools(std::vector<const BackendImpl*> p) : pools_(std::move(p)) {
  g_pool_override.store(&pools_, std::memory_order_release);
}
ScopedPools::~ScopedPools() { g_pool_override.store(nullptr, std::memory_order_release); }
}  // namespace testing

// ---- active set --------------------------------------------------------------

namespace {

struct ActiveState {
  common::ForkMutex mutex;
  std::set<Backend> set{Backend::Cpu};
  std::atomic<bool> failed{false};
};

common::NoDestructor<ActiveState> active;

ActiveState& active_state() { return *active; }

}  // namespace

ActiveGuard::ActiveGuard(std::unique_lock<common::ForkMutex> lock, std::set<Backend>& set)
    : lock_(std::move(lock)), set_(&set), uncaught_(std::uncaught_exceptions()) {}

ActiveGuard::~ActiveGuard() {
  // Released while unwinding: the holder abandoned its edit half way.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_)
    active_state().failed.store(true, std::memory_order_release);
}

Result<ActiveGuard> active_lock() {
  auto& s = active_state();
  std::unique_lock<common::ForkMutex> lock(s.mutex);
  if (s.failed.load(std::memory_order_acquire)) {
    lock.unlock();
    return fail(ZudError::internal("compute backend state mutex poisoned"));
  }
  for (const BackendImpl* pool : pools())
    if (s.set.contains(pool->name()) && pool->left_to_parent()) s.set.erase(pool->name());
  return ActiveGuard(std::move(lock), s.set);
}

Result<std::vector<Backend>> active_backends() {
  std::set<Backend> copy;
  {
    auto g = active_lock();
    if (!g) return fail(g.error());
    copy = g->set();
  }
  std::vector<Backend> out(copy.begin(), copy.end());
  std::sort(out.begin(), out.end(), [](Backend a, Backend b) {
    return static_cast<std::uint8_t>(a) > static_cast<std::uint8_t>(b);
  });
  return out;
}

// ---- routing -----------------------------------------------------------------

namespace {

using Clock = TelemetryClock;

std::uint64_t elapsed_ns(Clock::time_point start) {
  return saturating_elapsed_ns(start, Clock::now());
}

ZudError missing_pool(Backend b) {
  return ZudError::internal(common::format("no {} pool in the pool list", b.upper_name()));
}

// Operations after which a SIMD/CPU segment always ends.
constexpr auto RUN_ENDING = [] {
  using K = OpKind;
  return op_kind_set({K::Resize, K::ResizeBox, K::Crop, K::Rotate, K::Transpose, K::Thumbnail,
                      K::Reduce, K::Convert, K::ConvertLab, K::Grayscale, K::Colorize,
                      K::Contain, K::Cover, K::Fit, K::Pad, K::Scale, K::Expand, K::CropBorder,
                      K::Constant, K::Merge, K::CompositeModule, K::EffectNoise, K::Color3DLut,
                      K::Transform, K::PutAlpha, K::PutAlphaData, K::ExtractBand});
}();

bool is_run_ending(const PipelineOp& op) { return RUN_ENDING[op.index()]; }

// Why automatic routing passed a pool by: a GPU that can take no work at all
// says so, rather than seeming to refuse the one operation.
std::string refusal_reason(const BackendImpl& pool, const PipelineOp& op) {
  if (auto why = pool.unavailable_reason()) return *why;
  return common::format("{} does not support {}", pool.name().upper_name(), variant_key(op));
}

Result<void> validate(Backend chosen, std::span<const PipelineOp> ops) {
  const BackendImpl* pool = pool_for(chosen);
  if (pool == nullptr) return fail(missing_pool(chosen));
  for (const PipelineOp& op : ops) {
    auto ok = pool->supports(op);
    if (!ok) return fail(ok.error());
    if (*ok) continue;
    const std::string_view key = variant_key(op);
    switch (chosen) {
      case Backend::Simd:
        record_pipeline_operation_unsupported(key);
        return fail(ZudError::not_implemented(common::format("SIMD does not support {}", key)));
      case Backend::Gpu: {
        // The strict GPU batch computes on the host what the GPU cannot admit.
        auto cpu = registry::cpu_supports(op);
        if (!cpu) return fail(cpu.error());
        if (*cpu || op.is<op::Filter3x3>() || op.is<op::Filter5x5>()) continue;
        record_pipeline_operation_unsupported(key);
        return fail(ZudError::not_implemented(common::format("GPU does not support {}", key)));
      }
      case Backend::Cpu:
        return fail(ZudError::value(common::format("CPU: no native impl for {}", key)));
    }
  }
  return {};
}

}  // namespace

std::string simd_host_control_reason(const PipelineOp& op) {
  return common::format("exact host semantic control: SIMD image-layout guard for {}",
                        variant_key(op));
}

std::string simd_speed_reason(const PipelineOp& op) {
  return common::format("SIMD declines {} for speed: the CPU path is faster", variant_key(op));
}

Result<PreparedExecution> prepare_execution(std::span<const PipelineOp> ops,
                                            std::optional<Backend> requested) {
  const bool tel = pipeline_telemetry_enabled();
  Clock::time_point route_start;
  if (tel) route_start = Clock::now();

  PreparedExecution x;
  x.requested = requested;
  bool needs_validation = true;
  if (!requested) {
    std::set<Backend> active;
    {
      auto g = active_lock();
      if (!g) return fail(g.error());
      active = g->set();
    }
    bool chosen = false;
    for (const BackendImpl* pool : pools()) {
      const Backend name = pool->name();
      if (!active.contains(name)) continue;
      if (ops.empty()) {
        chosen = true;
      } else {
        bool all = true;
        bool any = false;
        for (const PipelineOp& op : ops) {
          auto ok = pool->supports(op);
          if (!ok) return fail(ok.error());
          if (*ok) {
            any = true;
            continue;
          }
          all = false;
          if (name != Backend::Cpu && !x.reason) x.reason = refusal_reason(*pool, op);
          // Only SIMD can take part of a list; the others stop at a refusal.
          if (name != Backend::Simd) break;
        }
        chosen = name == Backend::Simd ? any : all;
      }
      if (chosen) {
        x.chosen = name;
        needs_validation = false;
        break;
      }
    }
    if (!chosen) x.chosen = Backend::Cpu;
  } else {
    x.chosen = *requested;
  }

  Clock::time_point validation_start;
  if (tel) {
    x.route_ns = elapsed_ns(route_start);
    validation_start = Clock::now();
  }
  if (needs_validation) {
    if (auto v = validate(x.chosen, ops); !v) return fail(v.error());
  }
  if (tel) x.validation_ns = elapsed_ns(validation_start);
  return x;
}

// ---- execution ---------------------------------------------------------------

namespace {

// Cells that describe one failed execution are dropped; the per-operation
// records stay readable.
void clear_after_failure() {
  (void)take_pipeline_resource_telemetry();
  (void)take_pipeline_backend_override();
  (void)take_pipeline_dispatch_count();
  (void)take_resize_cache_stats();
}

Result<raster::DynamicImage> run_segments(const PreparedExecution& prepared,
                                          std::span<const PipelineOp> ops,
                                          const raster::DynamicImage& image, const ModeText& mode,
                                          bool tel, Clock::time_point start) {
  const BackendImpl* simd = pool_for(Backend::Simd);
  const BackendImpl* cpu = pool_for(Backend::Cpu);
  if (simd == nullptr) return fail(missing_pool(Backend::Simd));
  if (cpu == nullptr) return fail(missing_pool(Backend::Cpu));

  std::optional<raster::DynamicImage> current;
  ModeText tracked = initial_tracked_mode(image, ops, mode);
  ResourceTelemetry total{};
  std::optional<std::string> cpu_reason;
  std::optional<bool> last_was_simd;

  auto failed = [&](ZudError e) -> Result<raster::DynamicImage> {
    if (tel) clear_after_failure();
    return fail(std::move(e));
  };

  // SIMD takes a step it admits unless the CPU path runs it in less
  // processor time.
  enum class Simd : std::uint8_t { Takes, Refuses, Slower };
  auto simd_answer = [&](const PipelineOp& op, const raster::DynamicImage& cur) -> Result<Simd> {
    auto a = simd->supports_for_image(op, cur, tracked);
    if (!a) return fail(a.error());
    if (!*a) return Simd::Refuses;
    return simd->pays_for_image(op, cur, tracked) ? Simd::Takes : Simd::Slower;
  };

  std::size_t i = 0;
  const std::size_t n = ops.size();
  while (i < n) {
    const raster::DynamicImage& cur = current ? *current : image;
    auto first = simd_answer(ops[i], cur);
    if (!first) return failed(first.error());
    const bool on_simd = *first == Simd::Takes;
    std::size_t j = i + 1;
    if (on_simd) {
      while (j < n && !is_run_ending(ops[j - 1])) {
        auto a = simd_answer(ops[j], cur);
        if (!a) return failed(a.error());
        if (*a != Simd::Takes) break;
        ++j;
      }
    } else {
      if (!cpu_reason)
        cpu_reason = *first == Simd::Slower ? simd_speed_reason(ops[i])
                                            : simd_host_control_reason(ops[i]);
      while (j < n && !is_run_ending(ops[j - 1])) {
        auto a = simd_answer(ops[j], cur);
        if (!a) return failed(a.error());
        if (*a == Simd::Takes) break;
        auto c = cpu->supports(ops[j]);
        if (!c) return failed(c.error());
        if (!*c) break;
        ++j;
      }
    }
    if (last_was_simd && *last_was_simd != on_simd) record_pipeline_operation_handoff();

    const auto segment = ops.subspan(i, j - i);
    auto r = (on_simd ? simd : cpu)->execute_batch(segment, cur, tracked);
    if (!r) return failed(r.error());
    if (tel) {
      if (auto res = take_pipeline_resource_telemetry()) total.fold(*res);
    }
    current = std::move(*r);
    for (const PipelineOp& op : segment) tracked = tracked_mode_after_op(op, tracked);
    last_was_simd = on_simd;
    i = j;
  }

  if (tel) {
    const auto alloc = take_pipeline_allocation_telemetry();
    total.allocation_count = alloc.count;
    total.allocation_bytes = alloc.bytes;
    store_pipeline_resource_telemetry(total);
    (void)take_pipeline_backend_override();
    auto [hits, misses] = take_resize_cache_stats();
    PipelineTelemetry rec;
    rec.requested_backend = std::nullopt;
    rec.actual_backend = *last_was_simd ? Backend::Simd : Backend::Cpu;
    rec.operation_count = ops.size();
    rec.route_ns = prepared.route_ns;
    rec.validation_ns = prepared.validation_ns;
    rec.backend_ns = elapsed_ns(start);
    rec.dispatch_count = std::nullopt;
    rec.fallback_reason = cpu_reason ? cpu_reason : prepared.reason;
    rec.resize_coeff_cache_hits = hits;
    rec.resize_coeff_cache_misses = misses;
    rec.resource = total;
    record_pipeline_telemetry(std::move(rec));
  }
  return std::move(*current);
}

// The list on the back end it was routed to.
Result<raster::DynamicImage> run_prepared(const PreparedExecution& prepared,
                                          std::span<const PipelineOp> ops,
                                          const raster::DynamicImage& image,
                                          const ModeText& mode) {
  const bool tel = pipeline_telemetry_enabled();
  Clock::time_point start;
  if (tel) {
    reset_pipeline_execution_telemetry();
    start = Clock::now();
  }

  if (!prepared.requested && prepared.chosen == Backend::Simd)
    return run_segments(prepared, ops, image, mode, tel, start);

  if (prepared.requested == Backend::Simd) {
    if (const PipelineOp* bad = pool_simd::first_unsupported_simd_op(image, ops, mode)) {
      const std::string_view key = variant_key(*bad);
      record_pipeline_operation_unsupported(key);
      return fail(ZudError::not_implemented(common::format(
          "SIMD does not support {} for the current image layout/mode", key)));
    }
  }

  const BackendImpl* pool = pool_for(prepared.chosen);
  if (pool == nullptr) return fail(missing_pool(prepared.chosen));
  std::optional<std::uint64_t> pool_dispatch;
  if (tel) pool_dispatch = pool->dispatch_count(ops);

  auto r = prepared.requested == Backend::Gpu ? pool->execute_batch_strict(ops, image, mode)
                                               : pool->execute_batch(ops, image, mode);
  if (!r) {
    if (tel) clear_after_failure();
    return r;
  }
  if (tel) {
    // Backend time covers the whole execution, from the telemetry reset on.
    const std::uint64_t backend_ns = elapsed_ns(start);
    auto override_ = take_pipeline_backend_override();
    const Backend actual = override_ ? override_->backend : prepared.chosen;
    std::optional<std::uint64_t> dispatch = take_pipeline_dispatch_count();
    if (!dispatch) dispatch = pool_dispatch;
    if (actual != prepared.chosen) dispatch = std::nullopt;

    auto resource = take_pipeline_resource_telemetry();
    const auto alloc = take_pipeline_allocation_telemetry();
    if (resource) {
      resource->allocation_count = alloc.count;
      resource->allocation_bytes = alloc.bytes;
    }
    auto [hits, misses] = take_resize_cache_stats();

    PipelineTelemetry rec;
    rec.requested_backend = prepared.requested;
    rec.actual_backend = actual;
    rec.operation_count = ops.size();
    rec.route_ns = prepared.route_ns;
    rec.validation_ns = prepared.validation_ns;
    rec.backend_ns = backend_ns;
    rec.dispatch_count = dispatch;
    rec.fallback_reason = override_ ? std::optional<std::string>(override_->reason) : prepared.reason;
    rec.resize_coeff_cache_hits = hits;
    rec.resize_coeff_cache_misses = misses;
    rec.resource = resource;
    record_pipeline_telemetry(std::move(rec));
  }
  return r;
}

}  // namespace

Result<raster::DynamicImage> execute_prepared(const PreparedExecution& prepared,
                                              std::span<const PipelineOp> ops,
                                              const raster::DynamicImage& image,
                                              const ModeText& mode) {
  if (ops.empty()) return image.clone();
  // Every operation computes each image it holds beside its input before
  // it runs, whichever back end runs it and whatever it then reads of them.
  // One that fails ends the list there with its error, once the operations
  // before it have run: their random steps draw, as they do when each
  // result is loaded as it is made.
  for (std::size_t k = 0; k < ops.size(); ++k) {
    auto held = compute_operands(ops[k]);
    if (held) continue;
    if (k > 0)
      if (auto before = run_prepared(prepared, ops.first(k), image, mode); !before) return before;
    if (pipeline_telemetry_enabled()) clear_after_failure();
    return fail(std::move(held.error()));
  }
  return run_prepared(prepared, ops, image, mode);
}

namespace {

// A 3x3 filter over a constant "I" image that maps the constant to itself
// leaves the image as it is; recognising it saves a whole pass.
bool filter_keeps_constant_i(const PreparedExecution& prepared, std::span<const PipelineOp> ops,
                             const raster::DynamicImage& image, const ModeText& mode) {
  if (prepared.chosen == Backend::Gpu) return false;
  if (mode != Mode::I) return false;
  if (ops.size() != 1) return false;
  const auto* f = ops[0].get_if<op::Filter3x3>();
  if (f == nullptr || image.variant() != raster::DynamicVariant::ImageRgba8) return false;
  const std::uint64_t w = image.width(), h = image.height();
  if (w < 3 || h < 3 || w * h > (std::uint64_t{1} << 20)) return false;
  const auto bytes = image.as_bytes();
  if (bytes.size() != w * h * 4) return false;
  for (std::size_t p = 4; p < bytes.size(); p += 4)
    if (std::memcmp(bytes.data() + p, bytes.data(), 4) != 0) return false;

  std::uint32_t raw = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                      std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  const std::int32_t value = static_cast<std::int32_t>(raw);
  const float v = static_cast<float>(value);
  float w9[9];
  for (int k = 0; k < 9; ++k) w9[k] = f->kernel[k] / f->scale;
  const float row0 = std::fmaf(v, w9[2], std::fmaf(v, w9[0], w9[1] * v));
  const float row1 = std::fmaf(v, w9[5], std::fmaf(v, w9[3], w9[4] * v));
  const float row2 = std::fmaf(v, w9[8], std::fmaf(v, w9[6], w9[7] * v));
  const float e = (((f->offset + 0.5f) + row0) + row1) + row2;
  std::int64_t r;
  if (std::isnan(e) || e < 0.0f)
    r = 0;
  else if (e > 2147483520.0f)
    r = 2147483647;
  else
    r = static_cast<std::int64_t>(e);
  return r == value;
}

}  // namespace

Result<SharedPixels> execute_prepared_shared(const PreparedExecution& prepared,
                                             std::span<const PipelineOp> ops,
                                             const SharedPixels& image, const ModeText& mode) {
  const bool tel = pipeline_telemetry_enabled();
  Clock::time_point entry;
  if (tel) entry = Clock::now();
  if (filter_keeps_constant_i(prepared, ops, *image, mode)) {
    if (tel) {
      reset_pipeline_execution_telemetry();
      begin_pipeline_operation_telemetry("Filter3x3");
      if (prepared.chosen == Backend::Simd) {
        const std::uint64_t len = image->as_bytes().size();
        record_pipeline_operation_path("scalar-control");
        record_pipeline_operation_vector_blocks(len / 16);
        record_pipeline_operation_scalar_tail(len % 16);
      } else {
        record_pipeline_operation_path("cpu");
      }
      finish_pipeline_operation_telemetry();
      (void)take_pipeline_allocation_telemetry();
      PipelineTelemetry rec;
      rec.requested_backend = prepared.requested;
      rec.actual_backend = prepared.chosen;
      rec.operation_count = 1;
      rec.route_ns = prepared.route_ns;
      rec.validation_ns = prepared.validation_ns;
      rec.backend_ns = elapsed_ns(entry);
      rec.dispatch_count = std::nullopt;
      rec.fallback_reason = prepared.reason;
      rec.resource = ResourceTelemetry{};
      record_pipeline_telemetry(std::move(rec));
    }
    return image;
  }
  auto r = execute_prepared(prepared, ops, *image, mode);
  if (!r) return fail(r.error());
  return std::make_shared<const raster::DynamicImage>(std::move(*r));
}

}  // namespace quarne::compute
