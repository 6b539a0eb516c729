#include "quarne/compute/pool_gpu/mod.h"

#include "common/format.h"

#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/geometry_reasons.h"
#include "quarne/compute/pool_gpu/native/byte_ops.h"
#include "quarne/compute/pool_gpu/native/composite.h"
#include "quarne/compute/pool_gpu/native/flip_transpose.h"
#include "quarne/compute/pool_gpu/native/layout_entry.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/pool_gpu/single_chunk.h"
#include "quarne/compute/registry.h"

namespace quarne::compute::pool_gpu {

Result<GpuInner*> GpuPool::ensure_init() { return gpu_cell().get(); }

namespace {

// The reason telemetry gives for a device that cannot take work; none when
// it can.
std::optional<std::string> reason_of(const Result<GpuInner*>& inner) {
  if (!inner) return common::format("GPU unavailable: {}", inner.error().message);
  if (auto detail = (*inner)->failure_detail()) return gpu_device_failed_reason(*detail);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> GpuPool::why_unavailable() { return reason_of(ensure_init()); }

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
  // Contain, Cover and Scale come in as the resizes normalisation makes of them.
  if (gpu_op(op).has(GPU_BECOMES_RESIZE)) return true;
  // Flips and transposes may take a native road; the batch decides.
  if (gpu_native_flip_transpose_candidate(op)) return true;
  // So may the byte operations.
  if (gpu_native_byte_op_candidate(op) || gpu_native_composite_candidate(op)) return true;
  // And merges, pads and pastes of the layouts the native paths serve.
  if (gpu_native_layout_candidate(op)) return true;
  // Filters, projective transforms and boxed resizes are decided per batch.
  const bool candidate = gpu_operation_is_safe(op) || gpu_op(op).has(GPU_DECIDED_PER_BATCH);
  if (!candidate || !single_chunk_has_shader(op)) return false;
  return registry::gpu_supports(op);
}

bool GpuPool::left_to_parent() const { return gpu_cell().claimed_by_another_process(); }

std::optional<std::string> GpuPool::unavailable_reason() const {
  if (!gpu_cell().filled()) return std::nullopt;
  return reason_of(ensure_init());
}

Result<raster::DynamicImage> GpuPool::execute_batch(std::span<const PipelineOp> ops,
                                                    const raster::DynamicImage& image,
                                                    const ModeText& mode) const {
  return execute_batch_with_policy(ops, image, mode, GpuBatchPolicy::AllowCpuRouting);
}

Result<raster::DynamicImage> GpuPool::execute_batch_strict(std::span<const PipelineOp> ops,
                                                           const raster::DynamicImage& image,
                                                           const ModeText& mode) const {
  return execute_batch_with_policy(ops, image, mode, GpuBatchPolicy::Strict);
}

}  // namespace quarne::compute::pool_gpu
