#include "quarne/compute/pool_gpu/policy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "common/format.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "quarne/compute/pool_cpu/ops/draw/canvas.h"
#include "quarne/compute/pool_gpu/batch_road.h"
#include "quarne/compute/pool_gpu/batch_run.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/exit_gate.h"
#include "quarne/compute/pool_gpu/geometry_reasons.h"
#include "quarne/compute/pool_gpu/layout_facts.h"
#include "quarne/compute/pool_gpu/logical_modes.h"
#include "quarne/compute/pool_gpu/native_entry.h"
#include "quarne/compute/pool_gpu/normalise.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/preflight.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/pool_gpu/resource_estimate.h"
#include "quarne/compute/pool_gpu/routing_checks.h"
#include "quarne/compute/pool_gpu/single_chunk.h"
#include "quarne/compute/pool_gpu/throughput.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/compute/pool_gpu/work_sample.h"
#include "quarne/compute/telemetry.h"
#include "quarne/compute/telemetry_aside.h"
#include "quarne/compute/tracked_mode.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_gpu {

namespace {

std::atomic<GpuInner*> test_device{nullptr};

Result<GpuInner*> policy_device() {
  if (GpuInner* d = test_device.load(std::memory_order_acquire)) return d;
  return GpuPool::ensure_init();
}

// The run of a work sample: the most its estimate may take, in seconds,
// and, once it ran, whether its kind's measures tell the rate of a batch of
// its size.
struct SampleRun {
  double budget = 0;
  bool tells_rate = false;
};

// One run of the policy. The identity pass of exact host control runs with
// Strict, and a refusal inside it fails the pass instead of starting exact
// host control again; a refusal inside the run of a work sample fails it
// too, since only the device's time is wanted.
struct Run {
  GpuBatchPolicy policy = GpuBatchPolicy::Strict;
  bool identity_pass = false;
  SampleRun* sample = nullptr;
};

ModeView view(const ModeText& mode) { return mode ? ModeView(*mode) : std::nullopt; }

Result<raster::DynamicImage> cpu_batch(std::span<const PipelineOp> ops,
                                       const raster::DynamicImage& image, const ModeText& mode) {
  const BackendImpl* cpu = pool_for(Backend::Cpu);
  if (cpu == nullptr) return fail(ZudError::internal("no CPU pool in the pool list"));
  return cpu->execute_batch(ops, image, mode);
}

// A trivial batch: its result is a copy of the image, with no device work.
Result<raster::DynamicImage> copy_without_dispatch(const raster::DynamicImage& image,
                                                   std::string_view path = {}) {
  if (pipeline_telemetry_enabled()) {
    if (!path.empty()) record_pipeline_operation_path(path);
    record_pipeline_dispatch_count(0);
  }
  return image.clone();
}

// The refusals hand on the batch as the caller gave it: the host computes
// the caller's operations, never the rewritten ones.
Result<raster::DynamicImage> refuse(const Run& run, std::span<const PipelineOp> ops,
                                    const raster::DynamicImage& image, const ModeText& mode,
                                    std::string_view reason) {
  if (run.identity_pass)
    return fail(ZudError::value(common::format("GPU identity pass refused: {}", reason)));
  if (run.sample) return fail(ZudError::value(common::format("GPU sample refused: {}", reason)));
  return GpuPool::preflight_failure(ops, image, mode, run.policy, reason);
}

Result<raster::DynamicImage> host_control(const Run& run, std::span<const PipelineOp> ops,
                                          const raster::DynamicImage& image, const ModeText& mode,
                                          std::string_view reason) {
  if (run.identity_pass)
    return fail(ZudError::value(common::format("GPU identity pass refused: {}", reason)));
  if (run.sample) return fail(ZudError::value(common::format("GPU sample refused: {}", reason)));
  return GpuPool::execute_exact_host_result(ops, image, mode, reason);
}

bool histogram_op(const PipelineOp& op) { return gpu_op(op).shader == GpuShader::Histogram; }

LogicalModeFacts logical_facts(const ModeText& mode, TypedResizeFactsOnce& typed) {
  if (mode != Mode::F) return {};
  const TypedResizeFacts& f = typed.get();
  return LogicalModeFacts{f.uniform_float, f.float_pad};
}

Result<raster::DynamicImage> run_policy(const Run& run, std::span<const PipelineOp> ops,
                                        const raster::DynamicImage& image, const ModeText& mode);

// "[GPU] 2 op(s) 640x480 mode=2: ["Invert", "Mirror"]"
std::string batch_summary(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                          ModeView mode) {
  std::string keys = "[";
  for (std::size_t i = 0; i < ops.size(); ++i)
    keys += common::format("{}\"{}\"", i == 0 ? "" : ", ", variant_key(ops[i]));
  keys += "]";
  const auto [w, h] = image.dimensions();
  return common::format("[GPU] {} op(s) {}x{} mode={}: {}", ops.size(), w, h,
                        execution_mode_code(image.variant(), mode), keys);
}

// A batch its estimate would keep on the host is first timed on samples of
// its own work, when its claim says so. A kind never run (not `built`) times a
// near-empty sample first, for its fixed cost (its shaders are built then:
// filtered affine ones only when sampled again, since a software device
// takes long to build them); then samples grow fourfold until one near the
// batch's size (GPU_SAMPLE_SPAN) outweighs that cost. Each is estimated well
// within the wait and smaller than the batch, and the round ends after twice
// that share of the wait, since a busy machine may stretch a run. Each size
// runs twice and the faster run counts: a first run may build shaders, and
// a busy moment may stall one. The runs are recorded like any batch's, and
// the caller's telemetry never sees them. A crop may take another road than
// the batch (a map's exactness depends on its size): each sample is
// estimated and judged as its own kind, on the road its run works out.
void time_work_sample(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                      const ModeText& mode, GpuSample claim, bool built) {
  if (claim == GpuSample::None) return;
  const auto [w, h] = image.dimensions();
  const std::uint64_t work = gpu_batch_work(ops, w, h);
  const double budget = SAMPLE_SHARE * gpu_wait_limit_seconds();
  const auto round_ends = [budget] {
    return std::chrono::steady_clock::now() + std::chrono::duration<double>(2 * budget);
  };
  auto deadline = round_ends();
  const PipelineTelemetryAside aside;
  // False when the sample could not be run, was estimated past its budget,
  // or the round is over. The run that builds a kind's shaders is not
  // counted against the round.
  const auto timed = [&](const WorkSample& sample, SampleRun& run, bool builds) {
    auto crop = image.crop_imm(sample.x, sample.y, sample.width, sample.height);
    if (!crop) return false;
    for (int i = 0; i < 2; ++i) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      auto r = run_policy(Run{.sample = &run}, sample.ops, *crop, mode);
      ZLOG(Debug, "compute::gpu",
           common::format("[GPU] timed a sample of {}x{}: {}", sample.width, sample.height,
                          r ? "ran" : r.error().display()));
      if (!r) return false;
      if (builds && i == 0) deadline = round_ends();
    }
    return true;
  };
  if (!built) {
    const auto empty =
        gpu_work_sample(ops, w, h, GPU_EMPTY_SAMPLE_WORK, claim == GpuSample::Again);
    SampleRun run{std::numeric_limits<double>::infinity()};
    if (!empty || !timed(*empty, run, true)) return;
    built = true;
  }
  for (std::uint64_t size = GPU_SAMPLE_WORK; size <= work / 2; size *= 4) {
    const auto sample = gpu_work_sample(ops, w, h, size, built);
    if (!sample) return;
    SampleRun run{budget};
    if (!timed(*sample, run, false)) return;
    if (size >= work / GPU_SAMPLE_SPAN && run.tells_rate) return;
  }
}

// The two halves run one after the other through the policy; the telemetry
// of each is taken when it finishes and the merge written back.
Result<raster::DynamicImage> run_split(const Run& run, std::span<const PipelineOp> ops,
                                       std::size_t at, const raster::DynamicImage& image,
                                       const ModeText& mode) {
  auto first = run_policy(run, ops.first(at + 1), image, mode);
  if (!first) return first;
  HalfTelemetry first_tel = take_half_telemetry();
  const ModeText second_mode = tracked_mode_after_op(ops[at], mode);
  auto second = run_policy(run, ops.subspan(at + 1), *first, second_mode);
  HalfTelemetry second_tel = take_half_telemetry();
  if (!second) return second;
  restore_merged_telemetry(std::move(first_tel), std::move(second_tel));
  return second;
}

Result<raster::DynamicImage> run_policy(const Run& run, std::span<const PipelineOp> ops,
                                        const raster::DynamicImage& image, const ModeText& mode) {
  if (ops.empty()) return image.clone();
  // The rest of a call whose wait is spent, or that answers on the host,
  // is the host's from the start.
  if (GpuCall::leaves_device())
    if (auto device = policy_device())
      if (auto refusal = (*device)->call_refusal("GPU batch submission"))
        return refuse(run, ops, image, mode, refusal->message);
  const ModeView mv = view(mode);

  // A batch that changes mode before its end runs as two batches, each
  // admitted on the terms of its own input.
  if (const auto at = gpu_split_index(ops, mv)) return run_split(run, ops, *at, image, mode);

  auto normalised = normalise_gpu_batch(ops, image, mv);
  if (!normalised) return fail(std::move(normalised.error()));
  switch (normalised->exit) {
    case NormalisedBatch::Exit::IdentityOnly: return copy_without_dispatch(image);
    case NormalisedBatch::Exit::NativeCopy: return copy_without_dispatch(image, PATH_NATIVE_COPY);
    case NormalisedBatch::Exit::None: break;
  }
  const std::vector<PipelineOp>& batch = normalised->ops;
  // A tall float resize lowered to two passes runs them as two batches.
  if (const auto at = gpu_split_index(batch, mv)) return run_split(run, batch, *at, image, mode);

  const auto [w, h] = image.dimensions();
  // An empty image has nothing to count; a storage the shaders do not keep
  // (a palette expanded with alpha, which equalizes to RGB) is the host's.
  if ((w == 0 || h == 0) && gpu_histogram_storage(image.variant()) &&
      std::ranges::all_of(batch, histogram_op))
    return copy_without_dispatch(image);

  // Geometry the device is not proven for stays under exact host control
  // whichever policy asked. The typed-resize proofs decide the batch's float
  // and 16-bit resizes, so every resize fact counts as proven for the
  // geometry reasons.
  constexpr GeometryFacts RESIZES_DECIDED_BY_PROOFS{true, true, true, true, true, true};
  if (const auto why =
          gpu_geometry_host_control_reason(batch, image, mv, RESIZES_DECIDED_BY_PROOFS))
    return host_control(run, ops, image, mode, *why);
  // The leading drawings, which the host draws (below).
  std::size_t leading_draws = 0;
  while (leading_draws < batch.size() && quarne::draw::is_draw_op(batch[leading_draws]))
    ++leading_draws;
  // A batch that its fastest road would not get admitted is kept on the
  // host before its proofs and replays run, whose answers could not admit
  // it; unless samples of it are due: it then goes on to its road, and is
  // sampled once admission and the device allow.
  const bool judged_before_road = !run.sample && leading_draws <= 1;
  const std::string storage = judged_before_road ? gpu_batch_layout(image, mode) : "";
  std::optional<GpuSample> claimed;
  if (judged_before_road) {
    if (auto why = gpu_throughput_refusal_before_road(batch, storage, w, h)) {
      claimed = claim_gpu_sample_before_road(batch, storage);
      if (claimed == GpuSample::None) return refuse(run, ops, image, mode, *why);
    }
  }
  // The proofs' facts of the batch, worked out once for every check below
  // and for the road.
  TypedResizeFactsOnce typed(batch, image, mode);
  if (const auto why = gpu_typed_resize_refusal(batch, image, mode, &typed))
    return host_control(run, ops, image, mode, *why);

  if (mode && !gpu_logical_mode_admits(batch, image, *mode, logical_facts(mode, typed))) {
    ZLOG(Debug, "compute::gpu",
         "[GPU] dispatch preflight routed batch to exact host semantic control: logical layout");
    if (run.identity_pass || run.policy == GpuBatchPolicy::Strict)
      return host_control(run, ops, image, mode, LOGICAL_MODE_REFUSAL);
    record_pipeline_backend_fallback(std::string(LOGICAL_MODE_REFUSAL));
    return cpu_batch(ops, image, mode);
  }

  // After a first step, grey samples travel packed, which the Grayscale
  // shader does not read.
  const bool grey = image.variant() == raster::DynamicVariant::ImageLuma8 ||
                    image.variant() == raster::DynamicVariant::ImageLumaA8;
  if (grey && batch.size() > 1 && batch.back().is<op::Grayscale>())
    return refuse(run, ops, image, mode, "GPU does not support Grayscale of grey after another operation");

  // The preflight draws the batch's spread and noise maps. Those draws are
  // the operations' own from then on: a batch the host computes after all
  // replays them and leaves the shared generator where the preflight did.
  auto pre = gpu_preflight(batch, image, mode);
  if (!pre) return fail(std::move(pre.error()));
  // Whichever pool computes the batch, its record counts what the preflight
  // had live and the inputs it keeps live meanwhile.
  struct CountPreflight {
    std::uint64_t peak, held;
    ~CountPreflight() { include_caller_host_bytes(peak, held); }
  } counted{pre->host_peak_bytes, pre->held_bytes};
  if (pre->refusal) return refuse(run, ops, image, mode, *pre->refusal);
  if (pre->copy) return copy_without_dispatch(image);
  // Leading drawings were drawn on the host, each on the one before: the
  // last canvas holds them all, and only it is copied on the device.
  std::span<const PipelineOp> road = batch;
  std::span<const AuxiliaryImages> aux = pre->aux;
  if (leading_draws > 1 && aux.size() == road.size()) {
    road = road.subspan(leading_draws - 1);
    aux = aux.subspan(leading_draws - 1);
  }

  // Everything above ran on the host; the device is touched from here on.
  // From the interpreter's exit on, the host computes every batch.
  const DeviceWork work(DeviceWorkKind::UntilExitBegins);
  if (!work) return refuse(run, ops, image, mode, DEVICE_CLOSED_FOR_EXIT);
  auto inner = policy_device();
  if (!inner) return fail(std::move(inner.error()));
  if ((*inner)->busy_with_expired_work())
    return refuse(run, ops, image, mode, GPU_BUSY_WITH_EXPIRED_WORK);
  // The road decides the batch's kind for its estimate and how it runs:
  // worked out once, before the estimate is asked, and handed on.
  const BatchRoad kind_road = gpu_batch_road(road, image, mode, typed, aux);
  if (judged_before_road) remember_gpu_batch_road(road, storage, w, h, kind_road.text);
  // A claim made before the road was known stands if the road is refused too.
  if (!run.sample && !(*inner)->failure_detail()) {
    const GpuSample claim =
        !claimed ? claim_gpu_sample(road, kind_road.text, w, h)
        : gpu_throughput_refusal(road, kind_road.text, w, h) ? *claimed : GpuSample::None;
    time_work_sample(road, image, mode, claim, gpu_kind_seen(road, kind_road.text));
  }
  // A device that failed before runs nothing more; the host computes the
  // batch and the reason says why.
  if (auto detail = (*inner)->failure_detail())
    return refuse(run, ops, image, mode, gpu_device_failed_reason(*detail));
  if (run.sample && gpu_estimate_seconds(road, kind_road.text, w, h) > run.sample->budget)
    return refuse(run, ops, image, mode, "estimated past its share of the wait");
  if (auto why = gpu_throughput_refusal(road, kind_road.text, w, h))
    return refuse(run, ops, image, mode, *why);
  // A batch the device finished teaches its throughput; one it failed (a
  // lost device, or a wait that expired, which keeps batches of its kind
  // and size on the host from then on) is computed on the host instead.
  const WaitClock& clock = (*inner)->clock();
  const std::uint64_t started = clock.now_ns();
  const std::uint64_t expired_before = gpu_waits_expired_on_this_thread();
  const std::uint64_t refused_before = gpu_door_refusals_on_this_thread();
  const GpuCall call;  // the batch's, begun where the policy was asked
  const std::uint64_t waited_before = call.waited_ns();
  const auto finished = [&](Result<raster::DynamicImage> r) -> Result<raster::DynamicImage> {
    if (r) {
      // The time spent waiting for other callers' work is theirs.
      const std::uint64_t took = clock.now_ns() - started;
      const std::uint64_t others = call.waited_ns() - waited_before;
      record_gpu_batch_time(road, kind_road.text, w, h, took - std::min(took, others));
      if (run.sample)
        run.sample->tells_rate = gpu_measures_tell_rate(road, kind_road.text, w, h);
      return r;
    }
    if (auto detail = (*inner)->failure_detail())
      return refuse(run, ops, image, mode, gpu_device_failed_reason(*detail));
    if (gpu_waits_expired_on_this_thread() != expired_before) {
      record_gpu_batch_expired(road, kind_road.text, w, h);
      return refuse(run, ops, image, mode, r.error().message);
    }
    // The device was busy with others' work, or closed for the exit, when
    // the batch came to its door.
    if (gpu_door_refusals_on_this_thread() != refused_before)
      return refuse(run, ops, image, mode, r.error().message);
    return fail(std::move(r.error()));
  };

  const DeviceLimits limits = (*inner)->device().limits();
  const std::uint32_t max_groups = limits.max_compute_workgroups_per_dimension;
  GpuLayoutFacts facts =
      gpu_layout_facts(road, ops, image, mv, normalised->eval_from_autocontrast);
  if (auto why = gpu_packed_layout_refusal(facts, road, image, mv, max_groups))
    return refuse(run, ops, image, mode, *why);

  NativeRequest request{**inner, road, image, mv, aux, 0};
  for (NativePath path : NATIVE_FIRST_GROUP) {
    NativeOutcome o = path(request);
    if (o.kind == NativeOutcome::Kind::Done) return finished(std::move(*o.result));
    if (o.kind == NativeOutcome::Kind::Refused) return refuse(run, ops, image, mode, o.reason);
  }
  if (!facts.packed_luma_order_filters &&
      gpu_dispatch_dimensions_require_cpu(road, w, h, max_groups, mv, facts.packed_luma_pad)) {
    ZLOG(Debug, "compute::gpu",
         "[GPU] dispatch preflight routed batch to CPU: adapter workgroup limit");
    return refuse(run, ops, image, mode, "adapter workgroup limit");
  }
  // A batch larger than the working limit is finished on the host.
  auto capacity = gpu_batch_capacity(road, w, h, aux);
  if (!capacity) return refuse(run, ops, image, mode, capacity.error().display());
  const std::uint64_t buffer_bytes =
      *capacity > UINT64_MAX / 4 ? UINT64_MAX : 4 * *capacity;
  if (buffer_bytes > limits.max_storage_buffer_binding_size ||
      buffer_bytes > limits.max_buffer_size) {
    ZLOG(Debug, "compute::gpu",
         "[GPU] dispatch preflight routed batch to CPU: image buffer exceeds adapter limits");
    return refuse(run, ops, image, mode, "image buffer exceeds adapter limits");
  }
  request.capacity = *capacity;
  for (NativePath path : NATIVE_SECOND_GROUP) {
    NativeOutcome o = path(request);
    if (o.kind == NativeOutcome::Kind::Done) return finished(std::move(*o.result));
    if (o.kind == NativeOutcome::Kind::Refused) return refuse(run, ops, image, mode, o.reason);
  }
  if (auto why = single_chunk_refusal(road, image, mode, &typed, &facts, kind_road.geometry))
    return refuse(run, ops, image, mode, *why);
  ZLOG(Debug, "compute::gpu", batch_summary(road, image, mv));
  GpuBatchLayout layout{facts, normalised->la_patch, std::nullopt, &typed, kind_road.geometry};
  if (facts.native_cover_channels != 0) {
    const NativePlanLimits plan_limits{max_groups, limits.max_storage_buffer_binding_size,
                                       limits.max_buffer_size, *capacity};
    // Planned over the normalised batch: the caller's Cover is one Resize there.
    layout.cover_plan = gpu_native_cover_packed_output_dispatch(
        road, true, static_cast<std::uint8_t>(facts.native_cover_channels), mv, h, plan_limits);
  }
  return finished(run_gpu_batch(**inner, road, image, mode, layout, aux));
}

}  // namespace

Result<raster::DynamicImage> GpuPool::execute_batch_with_policy(std::span<const PipelineOp> ops,
                                                                const raster::DynamicImage& image,
                                                                const ModeText& mode,
                                                                GpuBatchPolicy policy) {
  // Its halves, samples, chunks and tiles wait for others' work as one call,
  // or as part of the call under way.
  const GpuCall call;
  return run_policy(Run{policy, false}, ops, image, mode);
}

Result<raster::DynamicImage> GpuPool::preflight_failure(std::span<const PipelineOp> ops,
                                                        const raster::DynamicImage& image,
                                                        const ModeText& mode,
                                                        GpuBatchPolicy policy,
                                                        std::string_view reason) {
  if (policy == GpuBatchPolicy::Strict) return execute_exact_host_result(ops, image, mode, reason);
  record_pipeline_backend_fallback(std::string(reason));
  return cpu_batch(ops, image, mode);
}

namespace {
// Made at load, before any thread can fork.
const common::NoDestructor<PipelineOp> IDENTITY(op::Duplicate{});
}  // namespace

Result<raster::DynamicImage> GpuPool::execute_exact_host_result(std::span<const PipelineOp> ops,
                                                                const raster::DynamicImage& image,
                                                                const ModeText& mode,
                                                                std::string_view reason) {
  std::string text = common::format("exact host semantic control: {}", reason);
  // A batch that asked for the GPU and is computed on the host says so in
  // the log, whatever the telemetry switch.
  ZLOG(Debug, "compute::gpu", common::format("[GPU] {}", text));
  record_pipeline_backend_fallback(std::move(text));
  auto host = cpu_batch(ops, image, mode);
  if (!host) return host;
  const auto [w, h] = host->dimensions();
  if (w == 0 || h == 0 || static_cast<std::uint8_t>(host->variant()) > 3) return host;

  auto pass = run_policy(Run{GpuBatchPolicy::Strict, true}, {&*IDENTITY, 1}, *host, std::nullopt);
  if (!pass) {
    ZLOG(Debug, "compute::gpu",
         common::format("[GPU] exact host control kept the host result: {}",
                        pass.error().display()));
    return host;
  }
  return image::preserve_mode(host->variant(), std::move(*pass));
}

namespace testing {
ScopedPolicyDevice::ScopedPolicyDevice(GpuInner& gpu) {
  test_device.store(&gpu, std::memory_order_release);
}
ScopedPolicyDevice::~ScopedPolicyDevice() { test_device.store(nullptr, std::memory_order_release); }
}  // namespace testing

}  // namespace quarne::compute::pool_gpu
