// The submissions of the tiled "F" resize, one tile at a time.
#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/device.h"

namespace quarne::compute::pool_gpu {

namespace {

constexpr std::string_view TILE = "gpu_f_resize_tile";

}  // namespace

Result<void> GpuInner::submit_f_resize_tile(const CachedPipeline& pipeline,
                                            std::span<GpuBuffer* const, 4> buffers,
                                            std::uint32_t columns, std::uint32_t rows) {
  std::vector<BufferBinding> bindings;
  bindings.reserve(buffers.size());
  for (GpuBuffer* b : buffers) {
    // A null entry is refused before its size is read; otherwise each buffer is bound whole, from
    // offset 0, in the order the caller passed it.
    if (b == nullptr) return fail(ZudError::internal("GPU tiled F resize tile lacks a buffer"));
    bindings.push_back({b, 0, b->size()});
  }
  ObjectPtr group = device_->create_bind_group(TILE, *pipeline.bind_group_layout, bindings);
  if (!group) return fail(ZudError::value("GPU bind group creation failed"));
  auto encoder = device_->create_command_encoder(TILE);
  if (!encoder) return fail(ZudError::value("GPU command encoder creation failed"));
  // No columns means zero groups across, and the coverage record below then counts 0 as well.
  const std::uint32_t x = columns != 0 ? 1 : 0;
  // Rows are divided by 16 rounding up, so a partial group still runs: 16 rows give 1 group, 17
  // give 2.
  const std::uint32_t y = (rows + 15) / 16;
  encoder->dispatch(*pipeline.pipeline, *group, x, y, 1);
  record_gpu_shader_dispatch(pipeline.variant, pipeline.shader_file, columns != 0 ? y : 0);
  // The caller counts a tile as submitted only when both this and the poll succeed.
  if (auto r = submit("GPU tiled F resize submission", std::move(encoder)); !r)
    return r;
  return poll_device("GPU tiled F resize submission");
}

}  // namespace quarne::compute::pool_gpu
