// The frame every native fast path shares: a path runs one operation on the
// image's own byte layout (1 byte a pixel for "L", 2 for "LA" and "PA", 3
// for "RGB" and "HSV", 4 for "RGBA", packed four bytes to a 32-bit word),
// with one padded upload, one command buffer, one readback of the padded
// output keeping exactly its byte length, and the resource record it leaves
// in the thread's pipeline telemetry. Errors are the path's prefix followed
// by a fixed suffix, and the suffix fixes the kind.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/telemetry.h"
#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// Host arithmetic of the native plans: the first count a 32-bit word cannot
// hold, and n / d rounded up.
inline constexpr std::uint64_t U32_LIMIT = std::uint64_t{1} << 32;
constexpr std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return (n + d - 1) / d; }

enum class NativeFault : std::uint8_t {
  StorageVariant,      // " storage variant mismatch", InternalError
  Layout,              // " layout mismatch", InternalError
  BufferLimits,        // " exceeds adapter buffer limits", ValueError
  WorkgroupLimit,      // " exceeds adapter workgroup limit", ValueError
  WorkingSet,          // " exceeds its working set", InternalError
  CoordinateOverflow,  // " coordinate overflow", ValueError
  UploadEmpty,         // " upload is empty", InternalError
  StagingAllocation,   // " staging allocation failed", InternalError
  UploadLength,        // " upload length mismatch", InternalError
  ReadbackLength,      // " readback length mismatch", InternalError
};
std::string_view native_fault_suffix(NativeFault fault);
ZudError native_error(std::string_view prefix, NativeFault fault);

// A byte length rounded up to whole words.
constexpr std::uint64_t native_padded_size(std::uint64_t bytes) { return (bytes + 3) & ~std::uint64_t{3}; }

// The validation steps before any device work: an image's stored bytes
// hold exactly the plan's byte length; a box placed at `origin` with
// `extent` stays within signed 32 bits; a buffer of the working set holds
// its padded size.
Result<void> check_native_layout(std::string_view prefix, std::span<const std::uint8_t> stored,
                                 std::uint64_t expected);
Result<void> check_native_coordinates(std::string_view prefix, std::int32_t origin,
                                      std::uint32_t extent);
Result<void> check_native_working_set(std::string_view prefix, std::uint64_t padded_size,
                                      std::uint32_t capacity_words);

// Every padded size at most the device's binding and buffer limits, and the
// ones held by the working set at most its capacity × 4 bytes.
Result<void> check_native_buffer_limits(std::string_view prefix, const DeviceLimits& limits,
                                        std::uint32_t capacity_words,
                                        std::span<const std::uint64_t> in_working_set,
                                        std::span<const std::uint64_t> elsewhere = {});

// Writes `bytes` at offset 0 of `target` through a queue write area of
// exactly `padded_size` bytes, zeroing the padding (at most 3 bytes).
Result<void> native_padded_upload(GpuDevice& device, GpuBuffer& target,
                                  std::span<const std::uint8_t> bytes, std::uint64_t padded_size,
                                  std::string_view prefix);

// Maps bytes 0..size of `buffer` for reading, hands the mapped bytes to
// `shape` and unmaps whatever it returns. A mapped range of another length
// (short or empty) is an InternalError with `length_mismatch`.
using NativeShaper =
    std::function<Result<raster::DynamicImage>(std::span<const std::uint8_t> mapped)>;
Result<raster::DynamicImage> readback_with(GpuInner& gpu, std::uint64_t size, GpuBuffer& buffer,
                                           std::string_view length_mismatch,
                                           const NativeShaper& shape);

// The first `bytes` bytes of a mapped range as a width × height image of
// `channels` bytes a pixel.
NativeShaper native_raw_shaper(std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
                               std::uint8_t channels);

// The first `bytes` bytes of a mapped range copied into a new host vector,
// counted as one host allocation of the pipeline.
Result<raster::ByteSamples> copy_native_readback(std::span<const std::uint8_t> mapped,
                                                 std::uint64_t bytes);

// One buffer bound over its first `size` bytes.
struct NativeBinding {
  GpuBuffer* buffer = nullptr;
  std::uint64_t size = 0;
};

// What one single-dispatch native path records and submits.
struct NativeDispatch {
  std::string_view label;            // bind group, encoder and pass
  std::string_view variant;          // pipeline cache key and coverage name
  std::string_view shader_file;
  std::string_view submission_step;  // the health poll's step text; empty: no poll
  std::vector<NativeBinding> bindings;  // inputs, output, parameters
  std::uint32_t workgroups_x = 1;
  std::uint32_t workgroups_y = 1;
  std::uint64_t coverage_workgroups = 0;  // what coverage counts; 0: x × y
  GpuBuffer* output = nullptr;
  std::uint64_t readback_size = 0;      // the output's padded size
  std::string_view length_mismatch;     // readback_with's text
};

struct NativeRun {
  raster::DynamicImage image;
  bool staged = false;  // read back through a staging buffer
};

// Resolves the pipeline, binds, encodes one compute pass and the copy into
// a staging buffer when the output cannot be mapped, submits one command
// buffer, polls for device health and reads back through `shape`. The
// staging buffer goes back to its pool only after a successful readback.
Result<NativeRun> run_native_dispatch(GpuInner& gpu, const NativeDispatch& dispatch,
                                      const NativeShaper& shape);

// A path's record is the pipeline's resource record; the counters a native
// path does not keep stay 0.
using NativeResourceRecord = ResourceTelemetry;

// Leaves the path's resource record and a dispatch count of 1 in the
// thread's pipeline telemetry, when it is on.
void record_native_path_telemetry(const NativeResourceRecord& record);

// run_native_dispatch, then the path's record: `record` names the uploads,
// the auxiliary and parameter bytes and the full-frame copies of a mapped
// readback; the readback bytes, the set's retained bytes and the copy
// through a staging buffer are filled in here.
Result<raster::DynamicImage> run_recorded_native_dispatch(GpuInner& gpu,
                                                          const NativeDispatch& dispatch,
                                                          const NativeShaper& shape,
                                                          const BufferPool& set,
                                                          NativeResourceRecord record);

// The 32-bit little-endian words of a parameter block as bytes.
std::span<const std::uint8_t> native_param_bytes(std::span<const std::uint32_t> words);

// Grows the set's parameter buffer to `bytes` (read-only storage, at the
// device's storage offset alignment) and writes the block's words at its start.
Result<void> write_native_params(GpuDevice& device, BufferPool& set, std::string_view label,
                                 std::uint64_t bytes, std::span<const std::uint32_t> words);

// Grows the set's second input buffer (storage, copy-destination) to bytes.
Result<void> ensure_native_second_input(GpuDevice& device, BufferPool& set,
                                        std::string_view label, std::uint64_t bytes);

// Runs a path on a working set of `capacity` words: pooled again after a
// success, dropped after a failure.
template <class F>
Result<raster::DynamicImage> with_native_working_set(GpuInner& gpu, std::uint64_t capacity,
                                                     F&& path) {
  if (capacity == 0 || capacity > UINT32_MAX)
    return fail(ZudError::internal("GPU native working capacity is out of range"));
  auto set = gpu.acquire_buffers(static_cast<std::uint32_t>(capacity));
  if (!set) return fail(set.error());
  auto r = path(*set);
  if (r) gpu.recycle_buffers(std::move(*set));
  return r;
}

}  // namespace quarne::compute::pool_gpu
