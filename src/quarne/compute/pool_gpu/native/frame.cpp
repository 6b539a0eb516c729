/*
 * Carries a native path from its host-side checks to a finished image. A path first runs the check
 * functions, which work on sizes alone and touch no device, then fills its input and parameter
 * buffers, and then hands a NativeDispatch to run_recorded_native_dispatch. That call binds,
 * encodes, submits and reads back through run_native_dispatch, turns the mapped bytes into an
 * image with the caller's shaper, and leaves telemetry only on success. Failures travel back as a
 * Result at the first step that fails, so later steps may rely on the earlier ones having held.
 */
#include "quarne/compute/pool_gpu/native/frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/format.h"
#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/shaders.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_gpu {

namespace {

// Keeps the text and the kind of a fault in one row, so native_fault_suffix and native_error
// cannot disagree about a fault.
struct FaultRow {
  std::string_view suffix;
  ZudError::Kind kind;
};

FaultRow fault_row(NativeFault fault) {
  using K = ZudError::Kind;
  switch (fault) {
    case NativeFault::StorageVariant: return {" storage variant mismatch", K::InternalError};
    case NativeFault::Layout: return {" layout mismatch", K::InternalError};
    case NativeFault::BufferLimits: return {" exceeds adapter buffer limits", K::ValueError};
    case NativeFault::WorkgroupLimit: return {" exceeds adapter workgroup limit", K::ValueError};
    case NativeFault::WorkingSet: return {" exceeds its working set", K::InternalError};
    case NativeFault::CoordinateOverflow: return {" coordinate overflow", K::ValueError};
    case NativeFault::UploadEmpty: return {" upload is empty", K::InternalError};
    case NativeFault::StagingAllocation: return {" staging allocation failed", K::InternalError};
    case NativeFault::UploadLength: return {" upload length mismatch", K::InternalError};
    case NativeFault::ReadbackLength: return {" readback length mismatch", K::InternalError};
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new fault is added without a row.
  return {" layout mismatch", K::InternalError};
}

constexpr std::string_view READBACK_STEP = "GPU readback";

}  // namespace

std::string_view native_fault_suffix(NativeFault fault) { return fault_row(fault).suffix; }

ZudError native_error(std::string_view prefix, NativeFault fault) {
  const FaultRow row = fault_row(fault);
  return ZudError::make(row.kind, common::format("{}{}", prefix, row.suffix));
}

Result<void> check_native_layout(std::string_view prefix, std::span<const std::uint8_t> stored,
                                 std::uint64_t expected) {
  // Exact equality, not a minimum: a longer buffer is refused too, since its rows would not lie
  // where the plan expects them.
  if (stored.size() != expected) return fail(native_error(prefix, NativeFault::Layout));
  return {};
}

Result<void> check_native_coordinates(std::string_view prefix, std::int32_t origin,
                                      std::uint32_t extent) {
  // The sum is taken in 64 bits because it can pass the 32-bit range: origin 2147483000 with
  // extent 647 ends at 2147483647 and passes, extent 648 fails. A negative origin is accepted, as
  // only the end is tested.
  const std::int64_t end = std::int64_t{origin} + extent;
  if (end > std::numeric_limits<std::int32_t>::max())
    return fail(native_error(prefix, NativeFault::CoordinateOverflow));
  return {};
}

Result<void> check_native_working_set(std::string_view prefix, std::uint64_t padded_size,
                                      std::uint32_t capacity_words) {
  // Capacity counts 32-bit words, hence the factor 4. It is widened first, because 2^30 words
  // times 4 would wrap to 0 in 32 bits and refuse every non-empty size.
  if (padded_size > 4 * std::uint64_t{capacity_words})
    return fail(native_error(prefix, NativeFault::WorkingSet));
  return {};
}

Result<void> check_native_buffer_limits(std::string_view prefix, const DeviceLimits& limits,
                                        std::uint32_t capacity_words,
                                        std::span<const std::uint64_t> in_working_set,
                                        std::span<const std::uint64_t> elsewhere) {
  // A buffer is both created and bound as storage, so the smaller of the two limits decides.
  const std::uint64_t device_max =
      std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
  for (std::uint64_t size : in_working_set)
    if (size > device_max || size > 4 * std::uint64_t{capacity_words})
      return fail(native_error(prefix, NativeFault::BufferLimits));
  // Buffers outside the working set have no capacity to respect and are held to the device limits
  // only.
  for (std::uint64_t size : elsewhere)
    if (size > device_max) return fail(native_error(prefix, NativeFault::BufferLimits));
  return {};
}

Result<void> native_padded_upload(GpuDevice& device, GpuBuffer& target,
                                  std::span<const std::uint8_t> bytes, std::uint64_t padded_size,
                                  std::string_view prefix) {
  if (padded_size == 0) return fail(native_error(prefix, NativeFault::UploadEmpty));
  // Both bounds are needed before the copy: the first keeps the write inside the target, the
  // second keeps memcpy and the start of the padding inside the write area.
  if (padded_size > target.size() || bytes.size() > padded_size)
    return fail(native_error(prefix, NativeFault::UploadLength));
  auto view = device.write_buffer_view(target, 0, padded_size);
  if (!view) return fail(native_error(prefix, NativeFault::StagingAllocation));
  auto area = view->bytes();
  if (area.size() != padded_size) return fail(native_error(prefix, NativeFault::UploadLength));
  std::memcpy(area.data(), bytes.data(), bytes.size());
  // Clears whatever follows the payload, so no stale bytes reach the shader: 10 bytes in a 12-byte
  // area leave the last 2 set to zero.
  std::fill(area.begin() + static_cast<std::ptrdiff_t>(bytes.size()), area.end(), 0);
  return {};
}

Result<raster::DynamicImage> readback_with(GpuInner& gpu, std::uint64_t size, GpuBuffer& buffer,
                                           std::string_view length_mismatch,
                                           const NativeShaper& shape) {
  // An empty range or one past the buffer is refused by the wait itself.
  if (auto r = gpu.wait_for_buffer_mapping(size, buffer, MapMode::Read, READBACK_STEP); !r)
    return fail(r.error());
  GpuDevice& device = gpu.device();
  const auto mapped = device.mapped_view(buffer, size);
  // The shaper runs while the buffer is still mapped and must copy what it keeps, because the span
  // it receives is dead after the unmap below. A length mismatch skips the shaper but still
  // reaches the unmap.
  Result<raster::DynamicImage> out =
      mapped.size() != size ? Result<raster::DynamicImage>(
                                  fail(ZudError::internal(std::string(length_mismatch))))
                            : shape(mapped);
  device.unmap(buffer);
  return out;
}

Result<raster::ByteSamples> copy_native_readback(std::span<const std::uint8_t> mapped,
                                                 std::uint64_t bytes) {
  // Guards the memcpy below. The mapped range is normally longer than the output by its padding,
  // which is left behind: of 12 mapped bytes a 10-byte image takes the first 10.
  if (bytes > mapped.size())
    return fail(ZudError::internal("GPU native readback is shorter than its output"));
  auto out = raster::zeroed_bytes(static_cast<std::size_t>(bytes));
  if (!out) return fail(out.error());
  std::memcpy(out->data(), mapped.data(), static_cast<std::size_t>(bytes));
  // Counted after the allocation has succeeded, so a failed one leaves the tally alone.
  record_pipeline_allocation(bytes);
  return out;
}

NativeShaper native_raw_shaper(std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
                               std::uint8_t channels) {
  // Captures by value, since the shaper is called long after this function's arguments are gone.
  return [=](std::span<const std::uint8_t> mapped) -> Result<raster::DynamicImage> {
    auto out = copy_native_readback(mapped, bytes);
    if (!out) return fail(out.error());
    return image_utils::raw_bytes_to_image_with_empty(width, height, std::move(*out), channels,
                                                      false);
  };
}

Result<NativeRun> run_native_dispatch(GpuInner& gpu, const NativeDispatch& d,
                                      const NativeShaper& shape) {
  const auto source = embedded_shader(d.shader_file);
  if (!source)
    return fail(ZudError::internal(
        common::format("GPU shader {} is not embedded in the module", d.shader_file)));
  auto pipeline = gpu.resolve_pipeline(d.variant, d.shader_file, *source);
  if (!pipeline) return fail(pipeline.error());

  std::vector<BufferBinding> bindings;
  bindings.reserve(d.bindings.size());
  for (const NativeBinding& b : d.bindings) {
    // Stops an empty or missing buffer here with a clear error, before a bind group is built from
    // it. The order of the list is kept, so it has to match the shader's bindings.
    if (b.size == 0 || b.buffer == nullptr)
      return fail(ZudError::internal("GPU buffer binding range cannot be empty"));
    bindings.push_back({b.buffer, 0, b.size});
  }
  GpuDevice& device = gpu.device();
  ObjectPtr group = device.create_bind_group(d.label, *(*pipeline)->bind_group_layout, bindings);
  if (!group) return fail(ZudError::value("GPU bind group creation failed"));
  auto encoder = device.create_command_encoder(d.label);
  if (!encoder) return fail(ZudError::value("GPU command encoder creation failed"));
  // Widened before multiplying, so 65536 × 65536 groups count as 2^32 rather than 0.
  const std::uint64_t counted = d.coverage_workgroups != 0
                                    ? d.coverage_workgroups
                                    : std::uint64_t{d.workgroups_x} * d.workgroups_y;
  // Coverage is recorded at encoding time, so a run that fails later in submission or readback is
  // still counted.
  record_gpu_shader_dispatch(d.variant, d.shader_file, counted);
  encoder->dispatch(*(*pipeline)->pipeline, *group, d.workgroups_x, d.workgroups_y, 1);

  // Has to be settled before submission: when a staging buffer is needed, its copy goes into the
  // same command buffer, after the dispatch that produces the data.
  auto target = gpu.prepare_readback(*d.output, d.readback_size);
  if (!target) return fail(target.error());
  if (target->staging)
    encoder->copy_buffer_to_buffer(*d.output, 0, *target->staging->buffer, 0, d.readback_size);
  const std::string_view step = d.submission_step.empty() ? READBACK_STEP : d.submission_step;
  if (auto r = gpu.submit(step, std::move(encoder)); !r) return fail(r.error());
  // Paths without a step text leave the device's health to the readback.
  if (!d.submission_step.empty())
    if (auto r = gpu.poll_device(d.submission_step); !r) return fail(r.error());

  // Reads the staging buffer if there is one, otherwise the output itself.
  auto image = readback_with(gpu, d.readback_size, target->buffer(), d.length_mismatch, shape);
  if (!image) return fail(image.error());
  const bool staged = target->staging.has_value();
  if (target->staging) gpu.recycle_staging(std::move(*target->staging));
  return NativeRun{std::move(*image), staged};
}

void record_native_path_telemetry(const NativeResourceRecord& r) {
  if (!pipeline_telemetry_enabled()) return;
  store_pipeline_resource_telemetry(r);
  record_pipeline_dispatch_count(1);
}

Result<raster::DynamicImage> run_recorded_native_dispatch(GpuInner& gpu, const NativeDispatch& d,
                                                          const NativeShaper& shape,
                                                          const BufferPool& set,
                                                          NativeResourceRecord record) {
  auto run = run_native_dispatch(gpu, d, shape);
  if (!run) return fail(run.error());
  record.readback_bytes = d.readback_size;
  record.retained_cache_bytes = set.retained_bytes();
  // Adds to the count the caller passed in: a path that starts with 2 ends with 3 when its output
  // went through a staging buffer.
  if (run->staged) ++record.full_frame_copy_count;
  record_native_path_telemetry(record);
  return std::move(run->image);
}

// Returns a view, not a copy, so the words must stay alive while it is used. Sixteen words give 64
// bytes.
std::span<const std::uint8_t> native_param_bytes(std::span<const std::uint32_t> words) {
  return {reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4};
}

Result<void> write_native_params(GpuDevice& device, BufferPool& set, std::string_view label,
                                 std::uint64_t bytes, std::span<const std::uint32_t> words) {
  const std::uint64_t align = device.limits().min_storage_buffer_offset_alignment;
  // Growing comes first, because the buffer dereferenced below may not exist until this succeeds.
  // `bytes` sets the capacity while the number of words sets the length written, so callers keep
  // the words within `bytes`.
  if (auto r = set.params.ensure_capacity(device, label, USAGE_PARAMS, bytes,
                                          align);
      !r)
    return fail(r.error());
  device.write_buffer(*set.params.buffer, 0, native_param_bytes(words));
  return {};
}

Result<void> ensure_native_second_input(GpuDevice& device, BufferPool& set,
                                        std::string_view label, std::uint64_t bytes) {
  return set.batch_img2.ensure_capacity(device, label, USAGE_STORAGE | USAGE_COPY_DST, bytes, 4);
}

}  // namespace quarne::compute::pool_gpu
