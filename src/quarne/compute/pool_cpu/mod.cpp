#include "quarne/compute/pool_cpu/mod.h"

#include "quarne/compute/op_view.h"
#include "quarne/compute/pool_simd/mode.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_cpu {

Result<bool> CpuPool::supports(const PipelineOp& op) const { return registry::cpu_supports(op); }

Result<raster::DynamicImage> execute_cpu_batch(std::span<const PipelineOp> ops,
                                               const raster::DynamicImage& image,
                                               const ModeText& mode) {
  // One flag read per batch; with telemetry off no record is touched.
  const bool tel = pipeline_telemetry_enabled();
  const std::uint64_t input_bytes = byte_len(image);
  ResourceTelemetry resource{};
  resource.host_buffer_count = input_bytes != 0 ? 1 : 0;
  resource.host_buffer_bytes = input_bytes;
  resource.peak_live_host_bytes = input_bytes;

  std::optional<raster::DynamicImage> current;
  ModeText tracked = mode;
  for (const PipelineOp& op : ops) {
    const raster::DynamicImage& cur = current ? *current : image;
    if (tel) begin_pipeline_operation_telemetry(variant_key(op));
    auto r = registry::execute_cpu(op, cur, tracked);
    if (tel) {
      record_pipeline_operation_path("cpu");
      finish_pipeline_operation_telemetry();
    }
    if (!r) return r;
    account_host_buffer_boundary(resource, cur.tag(), sample_count(cur), r->tag(),
                                 sample_count(*r));
    current = std::move(*r);
    tracked = pool_simd::simd_mode_after_op(op, tracked);
  }

  if (!current) {
    // Nothing ran: the result is a copy of the input.
    auto copy = image.clone();
    if (!copy) return copy;
    current = std::move(*copy);
    if (!ops.empty()) {
      if (tel) record_pipeline_allocation(input_bytes);
      account_host_buffer_boundary(resource, image.tag(), sample_count(image), current->tag(),
                                   sample_count(*current));
    }
  }
  if (tel) store_pipeline_resource_telemetry(resource);
  return std::move(*current);
}

}  // namespace quarne::compute::pool_cpu
