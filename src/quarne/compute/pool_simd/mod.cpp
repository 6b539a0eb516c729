#include "quarne/compute/pool_simd/mod.h"

#include "common/format.h"
#include "common/log.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_simd/mode.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

Result<bool> SimdPool::supports(const PipelineOp& op) const { return registry::simd_supports(op); }

Result<bool> SimdPool::supports_for_image(const PipelineOp& op, const raster::DynamicImage& image,
                                          const ModeText& mode) const {
  auto has = registry::simd_supports(op);
  if (!has) return fail(has.error());
  if (!*has) return false;
  return simd_supports_for_image(image, op, mode);
}

namespace {

std::uint64_t sample_count(const raster::DynamicImage& image) {
  return image.as_bytes().size() / storage_sample_width(image.tag());
}

// Counts the hand-over of a new host buffer from one step to the next.
void account(ResourceTelemetry& res, const raster::DynamicImage& from, const raster::DynamicImage& to) {
  account_host_buffer_boundary(res, from.tag(), sample_count(from), to.tag(), sample_count(to));
}

void log_batch(std::span<const PipelineOp> ops, const raster::DynamicImage& image) {
  if (!common::log::enabled(common::log::Level::Debug)) return;
  std::string keys = "[";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i != 0) keys += ", ";
    keys += common::format("\"{}\"", variant_key(ops[i]));
  }
  keys += "]";
  common::log::write(common::log::Level::Debug, "quarne_rs::compute::pool_simd",
                     common::format("[SIMD] {} op(s) {}x{}: {}", ops.size(), image.width(),
                                    image.height(), keys));
}

ZudError unsupported_here(std::string_view key) {
  record_pipeline_operation_unsupported(key);
  return ZudError::not_implemented(
      common::format("SIMD does not support {} for the current image layout/mode", key));
}

}  // namespace

Result<raster::DynamicImage> simd_adapter_step(const registry::RegistryMap& map,
                                               const raster::DynamicImage& x, const PipelineOp& op,
                                               const ModeText& tracked) {
  const std::string_view key = variant_key(op);
  const auto it = map.find(key);
  if (it == map.end()) return fail(ZudError::value(common::format("SIMD: unknown op {}", key)));
  if (it->second.simd == nullptr)
    return fail(ZudError::value(common::format("SIMD: no native impl for {}", key)));
  begin_pipeline_operation_telemetry(key);
  auto r = it->second.simd(x, op, tracked);
  if (!r) record_pipeline_operation_path(PATH_UNSUPPORTED);
  finish_pipeline_operation_telemetry();
  return r;
}

Result<raster::DynamicImage> normalize_palette_result(raster::DynamicImage result,
                                                      const ModeText& tracked) {
  if (!tracked || (*tracked != "P" && *tracked != "PA")) return result;
  const bool pa = *tracked == "PA";
  const std::uint64_t w = result.width(), h = result.height();
  const std::uint64_t pixels = w * h;
  if (!pa && result.variant() == raster::DynamicVariant::ImageLuma8 && pixels <= MAX_PIXELS &&
      result.as_bytes().size() == pixels)
    return result;
  if (pa && result.variant() == raster::DynamicVariant::ImageLumaA8) return result;
  auto rgba = result.to_rgba8();
  if (!rgba) return fail(rgba.error());
  const raster::DynamicImage expanded(std::move(*rgba));
  const auto bytes = expanded.as_bytes();
  const std::uint64_t c = pa ? 2 : 1;
  if (pixels > MAX_PIXELS || bytes.size() / 4 < pixels)
    return fail(ZudError::internal(pa ? "SIMD PA-mode buffer shape mismatch"
                                      : "SIMD P-mode buffer shape mismatch"));
  auto plane = raster::zeroed_bytes(static_cast<std::size_t>(pixels * c));
  if (!plane) return fail(plane.error());
  for (std::uint64_t p = 0; p < pixels; ++p) {
    (*plane)[p * c] = bytes[4 * p];
    if (pa) (*plane)[p * c + 1] = bytes[4 * p + 3];
  }
  return image_utils::raw_bytes_to_image_with_empty(result.width(), result.height(),
                                                    std::move(*plane), c, true);
}

Result<raster::DynamicImage> SimdPool::execute_batch(std::span<const PipelineOp> ops,
                                                     const raster::DynamicImage& image,
                                                     const ModeText& mode) const {
  log_batch(ops, image);
  ModeText tracked = simd_initial_mode(image, ops, mode);
  ResourceTelemetry res{};
  const std::uint64_t input_bytes = image.as_bytes().size();
  res.host_buffer_count = input_bytes != 0 ? 1 : 0;
  res.host_buffer_bytes = input_bytes;
  res.peak_live_host_bytes = input_bytes;

  std::optional<raster::DynamicImage> current;
  for (const PipelineOp& op : ops) {
    const raster::DynamicImage& x = current ? *current : image;
    if (!simd_supports_for_image(x, op, tracked)) return fail(unsupported_here(variant_key(op)));
    auto reg = registry::registry();
    if (!reg) return fail(reg.error());
    auto r = simd_adapter_step(**reg, x, op, tracked);
    if (!r) return fail(r.error());
    account(res, x, *r);
    current = std::move(*r);
    tracked = simd_mode_after_op(op, tracked);
  }
  if (!current) {
    auto copy = image.clone();
    if (!copy) return fail(copy.error());
    current = std::move(*copy);
  }

  bool has_merge = false;
  for (const PipelineOp& op : ops) has_merge = has_merge || op.is<op::Merge>();
  raster::DynamicImage result = std::move(*current);
  if (!has_merge) {
    auto n = normalize_palette_result(std::move(result), tracked);
    if (!n) return fail(n.error());
    result = std::move(*n);
  }
  if (pipeline_telemetry_enabled()) store_pipeline_resource_telemetry(res);
  return result;
}

}  // namespace quarne::compute::pool_simd
