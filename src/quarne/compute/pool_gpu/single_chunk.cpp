#include "quarne/compute/pool_gpu/single_chunk.h"

#include <array>
#include <cstring>

#include "common/format.h"
#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/planners.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicVariant;

constexpr std::uint32_t WORKGROUP_SIDE = 16;
constexpr std::uint64_t PARAMS_BYTES = 16;
constexpr std::uint64_t UNIFORM_ALIGNMENT = 256;

// The storage each admitted mode text must come with.
struct AdmittedMode {
  std::string_view text;
  DynamicVariant storage;
};
constexpr AdmittedMode ADMITTED[] = {{"L", DynamicVariant::ImageLuma8},
                                     {"LA", DynamicVariant::ImageLumaA8},
                                     {"RGB", DynamicVariant::ImageRgb8},
                                     {"RGBA", DynamicVariant::ImageRgba8}};

bool admitted_mode(DynamicVariant storage, const ModeText& mode) {
  for (const AdmittedMode& m : ADMITTED) {
    if (m.storage != storage) continue;
    return !mode || *mode == m.text;
  }
  return false;
}

std::uint32_t workgroups(std::uint32_t n) { return (n + WORKGROUP_SIDE - 1) / WORKGROUP_SIDE; }

}  // namespace

bool single_chunk_has_shader(const PipelineOp& op) {
  return op.is<op::Invert>() || op.is<op::InvertChops>();
}

std::optional<std::string> single_chunk_refusal(std::span<const PipelineOp> ops,
                                                const raster::DynamicImage& image,
                                                const ModeText& mode) {
  for (const PipelineOp& op : ops) {
    if (!single_chunk_has_shader(op))
      return common::format("GPU does not support {}", variant_key(op));
  }
  const std::string_view key = ops.empty() ? std::string_view{} : variant_key(ops.front());
  if (!admitted_mode(image.variant(), mode))
    return common::format("GPU does not support {} for mode {}", key,
                          mode ? std::string_view(*mode) : variant_name(image.variant()));
  const auto [w, h] = image.dimensions();
  if (w == 0 || h == 0 || workgroups(w) > ROAD_MAX_WORKGROUPS_PER_DIMENSION ||
      workgroups(h) > ROAD_MAX_WORKGROUPS_PER_DIMENSION || std::uint64_t{w} * h > MAX_PIXELS)
    return common::format("GPU does not support {} for a {}×{} image", key, w, h);
  return std::nullopt;
}

Result<raster::DynamicImage> run_single_chunk(GpuInner& gpu, std::span<const PipelineOp> ops,
                                              const raster::DynamicImage& image,
                                              const ModeText& mode) {
  if (auto r = gpu.ensure_healthy("GPU batch start"); !r) return fail(r.error());
  auto reg = registry::registry();
  if (!reg) return fail(reg.error());
  GpuDevice& device = gpu.device();
  const auto [w, h] = image.dimensions();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  const std::uint64_t image_bytes = 4 * pixels;

  // Every pipeline first, so a shader that cannot run leaves the device untouched.
  std::vector<std::shared_ptr<const CachedPipeline>> pipelines;
  for (const PipelineOp& op : ops) {
    const std::string_view key = variant_key(op);
    const auto it = (*reg)->find(key);
    if (it == (*reg)->end() || !it->second.shader_file)
      return fail(ZudError::not_implemented(common::format("GPU does not support {}", key)));
    auto p = gpu.resolve_pipeline(it->first, *it->second.shader_file, it->second.shader_source);
    if (!p) return fail(p.error());
    pipelines.push_back(std::move(*p));
  }

  auto set = gpu.acquire_buffers(static_cast<std::uint32_t>(pixels));
  if (!set) return fail(set.error());
  if (auto r = set->upload_standard_image(device, image); !r) return fail(r.error());
  const std::optional<std::string_view> mode_text =
      mode ? std::optional<std::string_view>(*mode) : std::nullopt;
  const std::array<std::uint32_t, 4> header = {w, h, execution_mode_code(image.variant(), mode_text),
                                               0};
  if (auto r = set->params.ensure_capacity(device, "gpu_batch_params",
                                           USAGE_UNIFORM | USAGE_COPY_DST, PARAMS_BYTES,
                                           UNIFORM_ALIGNMENT);
      !r)
    return fail(r.error());
  device.write_buffer(*set->params.buffer, 0,
                      {reinterpret_cast<const std::uint8_t*>(header.data()), PARAMS_BYTES});

  auto encoder = device.create_command_encoder("gpu_single_chunk");
  if (!encoder) return fail(ZudError::value("GPU command encoder creation failed"));
  GpuBuffer* src = set->buf_a.get();
  GpuBuffer* dst = set->buf_b.get();
  std::vector<ObjectPtr> groups;  // alive until the submission
  for (const auto& p : pipelines) {
    const BufferBinding bindings[] = {{src, 0, image_bytes},
                                      {dst, 0, image_bytes},
                                      {set->params.buffer.get(), 0, PARAMS_BYTES}};
    ObjectPtr group = device.create_bind_group(p->variant, *p->bind_group_layout, bindings);
    if (!group) return fail(ZudError::value("GPU bind group creation failed"));
    const std::uint32_t gx = workgroups(w), gy = workgroups(h);
    encoder->dispatch(*p->pipeline, *group, gx, gy, 1);
    record_gpu_shader_dispatch(p->variant, p->shader_file, std::uint64_t{gx} * gy);
    groups.push_back(std::move(group));
    std::swap(src, dst);
  }
  auto target = gpu.prepare_readback(*src, image_bytes);
  if (!target) return fail(target.error());
  if (target->staging)
    encoder->copy_buffer_to_buffer(*src, 0, *target->staging->buffer, 0, image_bytes);
  device.submit(std::move(encoder));

  Result<raster::DynamicImage> out = fail(ZudError::internal("GPU readback did not run"));
  GpuBuffer& result = target->buffer();
  switch (image.variant()) {
    case DynamicVariant::ImageRgba8: out = gpu.readback_to_image(w, h, result, false); break;
    case DynamicVariant::ImageRgb8: out = gpu.readback_to_image(w, h, result, true); break;
    case DynamicVariant::ImageLumaA8:
      out = gpu.readback_to_luma_alpha_from_rgba_transport(w, h, result);
      break;
    default: {
      auto rgba = gpu.readback_to_image(w, h, result, false);
      if (!rgba) return fail(rgba.error());
      out = gpu_result_as_color_type(std::move(*rgba), 0);
      break;
    }
  }
  if (!out) return out;
  if (target->staging) gpu.recycle_staging(std::move(*target->staging));
  gpu.recycle_buffers(std::move(*set));

  if (pipeline_telemetry_enabled()) {
    ResourceTelemetry res;
    res.upload_bytes = image_bytes;
    res.readback_bytes = image_bytes;
    res.parameter_bytes = PARAMS_BYTES;
    store_pipeline_resource_telemetry(res);
    record_pipeline_dispatch_count(gpu_dispatch_count(ops, mode_text, w, h));
  }
  return out;
}

}  // namespace quarne::compute::pool_gpu
