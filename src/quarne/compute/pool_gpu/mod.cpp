#include "quarne/compute/pool_gpu/mod.h"

#include "common/format.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/batch_run.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/geometry_reasons.h"
#include "quarne/compute/pool_gpu/native/flip_transpose.h"
#include "quarne/compute/pool_gpu/preflight.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/pool_gpu/single_chunk.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_gpu {

Result<GpuInner*> GpuPool::ensure_init() { return gpu_cell().get(); }

Result<bool> GpuPool::supports(const PipelineOp& op) const {
  const bool was_ready = gpu_cell().filled();
  auto inner = ensure_init();
  if (!inner) return false;
  // A device made by this very call cannot have failed yet.
  if (was_ready && (*inner)->failure_detail()) return false;
  // Filtered resizes come in so that the float and 16-bit ones meet their
  // exactness proofs; the rest are refused with the road's reason.
  if (gpu_typed_resize_candidate(op)) return true;
  // Geometry comes in so that what must stay on the host says why.
  if (gpu_geometry_reason_candidate(op)) return true;
  // Flips and transposes may take a native road; the batch decides.
  if (gpu_native_flip_transpose_candidate(op)) return true;
  // Filters, projective transforms and boxed resizes are decided per batch.
  const bool candidate = gpu_operation_is_safe(op) || op.is<op::Filter3x3>() ||
                         op.is<op::Filter5x5>() || op.is<op::Transform>() ||
                         op.is<op::ResizeBox>();
  if (!candidate || !single_chunk_has_shader(op)) return false;
  return registry::gpu_supports(op);
}

namespace {

Result<raster::DynamicImage> on_host(std::span<const PipelineOp> ops,
                                     const raster::DynamicImage& image, const ModeText& mode,
                                     std::string reason) {
  const BackendImpl* cpu = pool_for(Backend::Cpu);
  if (cpu == nullptr) return fail(ZudError::internal("no CPU pool in the pool list"));
  auto r = cpu->execute_batch(ops, image, mode);
  if (r) record_pipeline_backend_fallback(std::move(reason));
  return r;
}

Result<raster::DynamicImage> execute(std::span<const PipelineOp> ops,
                                     const raster::DynamicImage& image, const ModeText& mode,
                                     bool strict) {
  if (ops.empty()) return image.clone();
  // Geometry the GPU is not proven for runs under exact host control,
  // whichever policy asked. The typed-resize proofs below decide the
  // batch's resizes, so every resize fact counts as proven here.
  const ModeView mv = mode ? ModeView(*mode) : std::nullopt;
  constexpr GeometryFacts RESIZES_DECIDED_LATER{true, true, true, true, true, true};
  if (const auto why = gpu_geometry_host_control_reason(ops, image, mv, RESIZES_DECIDED_LATER))
    return on_host(ops, image, mode, common::format("exact host semantic control: {}", *why));
  // A lone flip or transpose on the image's own bytes: the native path's
  // result or error is the batch's; a plan the device cannot run stays on
  // the host with the path's reason.
  std::optional<std::string> refused;
  if (auto inner = GpuPool::ensure_init(); inner && !(*inner)->failure_detail()) {
    auto native = gpu_native_flip_transpose(**inner, ops, image, mv);
    if (native.result) return std::move(*native.result);
    refused = std::move(native.refusal);
  }
  // A refusal never fails the batch: the host computes it. A batch that
  // asked for the GPU says that the host kept control.
  if (!refused) refused = gpu_typed_resize_refusal(ops, image, mode);
  if (!refused) {
    auto pre = gpu_preflight(ops, image, mode, ROAD_MAX_WORKGROUPS_PER_DIMENSION);
    if (!pre) return fail(pre.error());
    if (pre->empty_copy) {
      if (pipeline_telemetry_enabled()) record_pipeline_dispatch_count(0);
      return image.clone();
    }
    refused = std::move(pre->refusal);
  }
  if (!refused) refused = single_chunk_refusal(ops, image, mode);
  if (refused) {
    std::string reason = strict ? "exact host semantic control: " + *refused : std::move(*refused);
    return on_host(ops, image, mode, std::move(reason));
  }
  // An admitted batch ends with the device's error under either policy.
  auto inner = GpuPool::ensure_init();
  if (!inner) return fail(inner.error());
  return run_gpu_batch(**inner, ops, image, mode);
}

}  // namespace

Result<raster::DynamicImage> GpuPool::execute_batch(std::span<const PipelineOp> ops,
                                                    const raster::DynamicImage& image,
                                                    const ModeText& mode) const {
  return execute(ops, image, mode, false);
}

Result<raster::DynamicImage> GpuPool::execute_batch_strict(std::span<const PipelineOp> ops,
                                                           const raster::DynamicImage& image,
                                                           const ModeText& mode) const {
  return execute(ops, image, mode, true);
}

}  // namespace quarne::compute::pool_gpu
